#pragma once

// A child process of the test's own that stands in for a program holding files open: it takes the
// program's name, runs `hold` (which opens what it keeps open), says it is ready, then runs `tick`
// every `interval` until it is stopped (SIGTERM, which lets the tick it is in finish). Nothing it
// opened is closed before it ends.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/test_child.hpp"

namespace varnel::testing {

class HoldingChild {
public:
    HoldingChild(const std::string& name, const std::function<void()>& hold,
                 const std::function<void()>& tick = {},
                 std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        const pid_t test_process = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            tie_child_to_test(test_process);
            ::close(ready[0]);
            ::signal(SIGTERM, [](int) { stop_asked() = 1; });
            ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            try {
                hold();
                const char byte = 1;
                if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
                const timespec pause{static_cast<time_t>(seconds.count()),
                                     static_cast<long>((interval - seconds).count() * 1'000'000)};
                while (stop_asked() == 0) {
                    if (tick) tick();
                    ::nanosleep(&pause, nullptr);
                }
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const bool started = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!started) {
            stop_child();
            throw std::runtime_error("the holding child did not start");
        }
    }

    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;
    ~HoldingChild() { stop_child(); }

    pid_t pid() const { return pid_; }

    // Ends the child and waits for it; true when it ended on its own terms (exit status 0).
    bool stop_child() {
        if (pid_ <= 0) return exited_well_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
        exited_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return exited_well_;
    }

private:
    // Set in the child by SIGTERM: it ends after the tick it is in.
    static volatile std::sig_atomic_t& stop_asked() {
        static volatile std::sig_atomic_t asked = 0;
        return asked;
    }

    pid_t pid_ = 0;
    bool exited_well_ = false;
};

}  // namespace varnel::testing
