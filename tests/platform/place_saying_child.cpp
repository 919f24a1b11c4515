// A worker for the tests of the worker watch: it says where it is as the program's file primitives
// do (base::PlaceStep) and waits as it is told.
//   open <path>              opens the path (a FIFO waits for a writer for ever), saying so
//   open-unsaid <path>       the same without saying it
//   slow <steps> <ms>        takes that many steps of that many milliseconds each, then ends
//   open-beside-busy <path>  opens the path on one thread while another keeps moving
//   busy                     keeps moving for ever
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "base/place_report.hpp"

namespace {

void keep_moving() {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void open_saying(const char* path) {
    const varnel::base::PlaceStep step("open", path);
    (void)::open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
    varnel::base::attach_place_page();
    const std::string_view what = argc > 1 ? argv[1] : "";
    if (what == "open" && argc == 3) open_saying(argv[2]);
    if (what == "open-unsaid" && argc == 3) (void)::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (what == "open-beside-busy" && argc == 3) {
        std::thread(keep_moving).detach();
        open_saying(argv[2]);
    }
    if (what == "busy") keep_moving();
    if (what == "slow" && argc == 4) {
        for (int step = 0; step < std::atoi(argv[2]); ++step) {
            const varnel::base::PlaceStep said("look at", "/slow");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
        }
        std::cout << "done" << std::flush;
    }
    return 0;
}
