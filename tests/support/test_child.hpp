#pragma once

// Processes a test starts end with the test process and never hold its output open: ctest reads a
// test's output through a pipe until every writer has closed it, so a child that outlived a
// crashed test (or kept the pipe) would hold the whole run.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace varnel::testing {

// The first thing a forked child does. `test_process` is the getpid() of the test taken before the
// fork: a test that ended before the death signal was armed ends the child at once. Only calls a
// child of a threaded process may make.
inline void tie_child_to_test(pid_t test_process) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != test_process) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
}

// fork(), with the child tied to the test as above: the child's id in the test, 0 in the child, -1
// when no child could be made.
inline pid_t fork_test_child() {
    const pid_t test_process = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) tie_child_to_test(test_process);
    return child;
}

// A descriptor of the test's that becomes one of the child's (its output into a pipe the test reads).
struct ChildDescriptor {
    int from = -1;
    int to = -1;
};

// Starts `argv[0]` (a path) with `argv` and `envp` (the test's environment when empty), tied to the
// test as tie_child_to_test says, with `descriptors` given to it after that. The process id, or -1.
inline pid_t spawn_test_child(const std::vector<std::string>& argv, const std::vector<std::string>& envp = {},
                              const std::vector<ChildDescriptor>& descriptors = {}) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = envp;
    std::vector<char*> raw_args;
    for (std::string& arg : args) raw_args.push_back(arg.data());
    raw_args.push_back(nullptr);
    std::vector<char*> raw_env;
    for (std::string& entry : env) raw_env.push_back(entry.data());
    raw_env.push_back(nullptr);
    char* const* environment = envp.empty() ? environ : raw_env.data();
    const pid_t test_process = ::getpid();
    const pid_t child = ::fork();
    if (child != 0) return child;
    tie_child_to_test(test_process);
    for (const ChildDescriptor& descriptor : descriptors) {
        if (::dup2(descriptor.from, descriptor.to) < 0) ::_exit(127);
    }
    ::execve(raw_args[0], raw_args.data(), environment);
    ::_exit(127);
}

}  // namespace varnel::testing
