// The history worker as the program runs it (started again with --history-worker), for the tests
// of the history commands. With VARNEL_TEST_WAIT_AT naming a step and VARNEL_TEST_WAIT_ON a path,
// the work looks at that path when it reaches the step: the tests put a mount that never answers
// there, as a folder that stops answering in the middle of a run.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "codex_sync/history_worker.hpp"
#include "platform/open_file_limit.hpp"
#include "util/database.hpp"

int main(int argc, char** argv) {
    varnel::platform::raise_open_file_limit();
    varnel::util::install_sqlite_file_layer();
    if (argc != 2 || std::string_view(argv[1]) != varnel::codex_sync::history_worker_flag) return 2;
    const char* step = std::getenv("VARNEL_TEST_WAIT_AT");
    const char* path = std::getenv("VARNEL_TEST_WAIT_ON");
    varnel::codex_sync::StageHook hook;
    if (step != nullptr && path != nullptr) {
        hook = [step = std::string(step), path = std::string(path)](std::string_view reached) {
            struct stat seen {};
            if (reached == step) (void)::stat(path.c_str(), &seen);
        };
    }
    return varnel::codex_sync::serve_history_request(std::cin, std::cout, hook);
}
