#pragma once

// Work run in a child process with a mount namespace of its own, after it has made a mount there (a
// tmpfs for a folder that must sit on a file system of its own, a FUSE mount nobody serves): the
// test's namespace is left as it was, and the mount goes with the child. Needs root (or a user
// namespace).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_child.hpp"

namespace varnel::testing {

struct OwnMountRun {
    bool mounted = false;  // the mount was made and the work ran
    bool ended = false;    // the work ended within the bound
    std::string output;    // what the work returned
};

// A child started by start_with_own_mount, not yet waited for.
struct OwnMountChild {
    pid_t pid = -1;
    int output = -1;  // the read end of what the work writes
};

// Runs `mount` (true when it made its mount) in a child of its own mount namespace, then `work`
// there. Under the address sanitizer a child forked while another thread allocates can wait for
// ever on the allocator's lock: children run side by side are all started from one thread first,
// and only then waited for (wait_for_own_mount), each on a thread of its own if need be.
inline OwnMountChild start_with_own_mount(const std::function<bool()>& mount,
                                          const std::function<std::string()>& work) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    const pid_t test_process = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        return {};
    }
    if (child == 0) {
        tie_child_to_test(test_process);
        ::close(pipe_ends[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(2);
        if (!mount()) ::_exit(2);
        if (::write(pipe_ends[1], "mounted\n", 8) != 8) ::_exit(3);
        const std::string result = work();
        std::size_t written = 0;
        while (written < result.size()) {
            const ssize_t n = ::write(pipe_ends[1], result.data() + written, result.size() - written);
            if (n <= 0) ::_exit(3);
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    return {child, pipe_ends[0]};
}

// What the started child's work returned. A child that has not ended after `bound_seconds` is
// killed; the bound is only ever reached by a fault, a passing run ends as soon as the work does.
inline OwnMountRun wait_for_own_mount(const OwnMountChild& started, int bound_seconds) {
    if (started.pid < 0) return {};
    std::string result;
    bool ended = false;
    for (int waited = 0; waited < bound_seconds * 10 && !ended; ++waited) {
        pollfd ready{started.output, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(started.output, buffer, sizeof buffer);
        if (got > 0) result.append(buffer, static_cast<std::size_t>(got));
        if (got <= 0) ended = true;
    }
    ::close(started.output);
    if (!ended) ::kill(started.pid, SIGKILL);
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    OwnMountRun run;
    run.mounted = result.starts_with("mounted\n");
    run.ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (run.mounted) run.output = result.substr(8);
    return run;
}

// Runs `mount`, then `work`, in a child of its own mount namespace (start_with_own_mount), and
// waits for what the work returned.
inline OwnMountRun run_with_own_mount(const std::function<bool()>& mount,
                                      const std::function<std::string()>& work, int bound_seconds) {
    return wait_for_own_mount(start_with_own_mount(mount, work), bound_seconds);
}

// `work` in a child that sees a tmpfs of its own on `mount_point` (an existing folder).
inline OwnMountRun run_on_own_tmpfs(const std::filesystem::path& mount_point,
                                    const std::function<std::string()>& work, int bound_seconds = 60) {
    return run_with_own_mount(
        [mount_point] { return ::mount("own", mount_point.c_str(), "tmpfs", 0, "mode=0700") == 0; }, work,
        bound_seconds);
}

}  // namespace varnel::testing
