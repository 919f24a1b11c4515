// The history worker as the program runs it (started again with --history-worker), for the tests
// of the history commands. With VARNEL_TEST_WAIT_AT naming a step and VARNEL_TEST_WAIT_ON a path,
// the work looks at that path when it reaches the step: the tests put a mount that never answers
// there, as a folder that stops answering in the middle of a run. With VARNEL_TEST_SUSPEND_AT it
// stops itself (SIGSTOP) at the step; with VARNEL_TEST_LINGER_AT it writes its process id to the
// file VARNEL_TEST_LINGER_FILE names at the step and goes on living there, awake, until killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "codex_sync/history_worker.hpp"
#include "platform/open_file_limit.hpp"
#include "util/database.hpp"

namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
    varnel::platform::raise_open_file_limit();
    varnel::util::install_sqlite_file_layer();
    if (argc != 2 || std::string_view(argv[1]) != varnel::codex_sync::history_worker_flag) return 2;
    const std::string wait_at = variable("VARNEL_TEST_WAIT_AT");
    const std::string wait_on = variable("VARNEL_TEST_WAIT_ON");
    const std::string suspend_at = variable("VARNEL_TEST_SUSPEND_AT");
    const std::string linger_at = variable("VARNEL_TEST_LINGER_AT");
    const std::string linger_file = variable("VARNEL_TEST_LINGER_FILE");
    varnel::codex_sync::StageHook hook;
    if (!wait_at.empty() || !suspend_at.empty() || !linger_at.empty()) {
        hook = [=](std::string_view reached) {
            if (reached == wait_at && !wait_on.empty()) {
                struct stat seen {};
                (void)::stat(wait_on.c_str(), &seen);
            }
            if (reached == suspend_at) ::raise(SIGSTOP);
            if (reached == linger_at) {
                std::ofstream(linger_file) << ::getpid() << std::flush;
                for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
    }
    return varnel::codex_sync::serve_history_request(std::cin, std::cout, hook);
}
