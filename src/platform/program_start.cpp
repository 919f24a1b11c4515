#include "platform/program_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/open_file_limit.hpp"

namespace varnel::platform {
namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Everything the child needs, made before the fork: a child of a process with threads may only
// make system calls until its exec.
struct ChildPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* environment = nullptr;
    const StartSetup* setup = nullptr;
    const char* working_directory = nullptr;
    std::optional<rlimit> open_file_limit;
    sigset_t signal_mask{};
    int error_report = -1;  // close-on-exec: the parent reads nothing once the exec succeeded
    pid_t starter = 0;
};

// The limit for the child: ours with the session's soft limit, when ours was raised from it.
std::optional<rlimit> child_open_file_limit() {
    const std::optional<std::uint64_t> session = session_open_file_limit();
    rlimit ours{};
    if (!session || ::getrlimit(RLIMIT_NOFILE, &ours) != 0) return std::nullopt;
    if (*session >= ours.rlim_cur) return std::nullopt;
    ours.rlim_cur = static_cast<rlim_t>(*session);
    return ours;
}

// Makes `from` the child's descriptor `to`. A descriptor already in place keeps only its
// close-on-exec flag from dup2, so it is cleared, as posix_spawn does.
bool place_descriptor(int from, int to) {
    if (from != to) return ::dup2(from, to) == to;
    const int flags = ::fcntl(from, F_GETFD);
    return flags >= 0 && ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

bool input_from_null() {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) return false;
    if (fd == 0) return true;
    const bool placed = ::dup2(fd, 0) == 0;
    ::close(fd);
    return placed;
}

// Closes our descriptors from `first` on but the error report, which the exec closes.
void close_ours(int first, int error_report) {
    if (error_report > first &&
        ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(error_report) - 1, 0) != 0) {
        // Kernels before 5.9. The error report was among the lowest free descriptors when it was
        // made, so at most as many lie below it as were open then.
        for (int fd = first; fd < error_report; ++fd) ::close(fd);
    }
    ::closefrom(error_report + 1);
}

// Ignored by us so that a write to a peer gone or beyond a size limit fails instead of ending us;
// a program we start expects them to end it, as in a shell pipeline.
bool ignored_only_by_us(int signal) {
    return signal == SIGPIPE || signal == SIGXFSZ;
}

// Our handlers must not run in the child: they would act on a copy of our state, and swallow a
// signal meant to end it.
void default_caught_signals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_DFL) continue;
        if (action.sa_handler == SIG_IGN && !ignored_only_by_us(signal)) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
}

[[noreturn]] void fail_in_child(const ChildPlan& plan) {
    const int error = errno;
    while (::write(plan.error_report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// In the forked child: system calls alone, and never a return.
[[noreturn]] void run_child(const ChildPlan& plan) {
    default_caught_signals();
    ::sigprocmask(SIG_SETMASK, &plan.signal_mask, nullptr);
    const StartSetup& setup = *plan.setup;
    if (setup.standard_input >= 0) {
        if (!place_descriptor(setup.standard_input, 0)) fail_in_child(plan);
    } else if (setup.input_from_null && !input_from_null()) {
        fail_in_child(plan);
    }
    if (setup.standard_output >= 0 && !place_descriptor(setup.standard_output, 1)) fail_in_child(plan);
    if (setup.standard_error >= 0 && !place_descriptor(setup.standard_error, 2)) fail_in_child(plan);
    if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail_in_child(plan);
    if (setup.kept_descriptor >= 0 && !place_descriptor(setup.kept_descriptor, kept_descriptor_number))
        fail_in_child(plan);
    // The starter may have ended before the signal was asked for: then nobody would send it.
    if (setup.end_with_starter && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan.starter))
        fail_in_child(plan);
    close_ours(setup.kept_descriptor >= 0 ? kept_descriptor_number + 1 : 3, plan.error_report);
    // Lowering a soft limit cannot fail; if it did, the program would only run with ours.
    if (plan.open_file_limit) ::setrlimit(RLIMIT_NOFILE, &*plan.open_file_limit);
    ::execve(plan.executable, plan.argv, plan.environment);
    fail_in_child(plan);
}

// A pipe whose write end is above the standard three and the kept descriptor, so that placing
// those never replaces it.
bool open_error_report(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    if (fds[1] > kept_descriptor_number) return true;
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kept_descriptor_number + 1);
    const int error = errno;
    ::close(fds[1]);
    fds[1] = moved;
    if (moved >= 0) return true;
    ::close(fds[0]);
    errno = error;
    return false;
}

// What the child reported before its exec: 0 once the exec succeeded (the report closed unwritten).
int child_start_error(int report) {
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

base::Result<pid_t, std::string> start_program(const std::string& executable,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment,
                                               const StartSetup& setup) {
    std::vector<char*> c_argv = c_strings(argv);
    std::vector<char*> c_environment = c_strings(environment);
    ChildPlan plan;
    plan.executable = executable.c_str();
    plan.argv = c_argv.data();
    plan.environment = c_environment.data();
    plan.setup = &setup;
    if (setup.working_directory) plan.working_directory = setup.working_directory->c_str();
    plan.open_file_limit = child_open_file_limit();

    int report[2] = {-1, -1};
    if (!open_error_report(report)) return system_text(errno);
    plan.error_report = report[1];
    plan.starter = ::getpid();
    // No signal may reach the child before it has put our handlers away.
    sigset_t all{};
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &plan.signal_mask);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &plan.signal_mask, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return system_text(fork_error);
    }
    const int start_error = child_start_error(report[0]);
    ::close(report[0]);
    if (start_error != 0) {
        reap(pid);
        return system_text(start_error);
    }
    return pid;
}

}  // namespace varnel::platform
