#pragma once

// A FUSE mount that nobody answers: whatever looks at what it holds (a stat of the folder it sits
// on, a link followed into it) waits until the mount goes. A child process makes it in a mount
// namespace of its own, runs the work beside it and hands back what the work wrote; the mount
// goes with the child. Needs root (or a user namespace) and /dev/fuse.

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

// Whether this machine lets a test make a FUSE mount in a mount namespace of its own.
inline bool can_mount_hung_fuse() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 &&
           std::system(
               "unshare --mount --propagation private sh -c 'mount -t tmpfs none /mnt' "
               ">/dev/null 2>&1") == 0;
}

struct HungMountRun {
    bool mounted = false;  // the mount was made and the work ran
    bool ended = false;    // the work ended within the bound
    std::string output;    // what the work returned
};

// Runs `work` in a child beside a hung FUSE mount on `mount_point` (an existing empty folder). A
// child that has not ended after `bound_seconds` waited on the mount, and is killed; the bound is
// only ever reached by a fault, a passing run ends as soon as the work does.
inline HungMountRun run_beside_hung_mount(const std::filesystem::path& mount_point,
                                          const std::function<std::string()>& work, int bound_seconds = 60) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return {};
    const pid_t test_process = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        tie_child_to_test(test_process);
        ::close(pipe_ends[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(2);
        // Held open and never read: the mount's first request is never answered, nor any after it.
        const int fuse = ::open("/dev/fuse", O_RDWR);
        if (fuse < 0) ::_exit(2);
        const std::string options = "fd=" + std::to_string(fuse) +
                                    ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                    ",group_id=" + std::to_string(::getgid());
        if (::mount("hung", mount_point.c_str(), "fuse", 0, options.c_str()) != 0) ::_exit(2);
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
    std::string result;
    bool ended = false;
    for (int waited = 0; waited < bound_seconds * 10 && !ended; ++waited) {
        pollfd ready{pipe_ends[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (got > 0) result.append(buffer, static_cast<std::size_t>(got));
        if (got <= 0) ended = true;
    }
    ::close(pipe_ends[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    HungMountRun run;
    run.mounted = result.starts_with("mounted\n");
    run.ended = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (run.mounted) run.output = result.substr(8);
    return run;
}

}  // namespace varnel::testing
