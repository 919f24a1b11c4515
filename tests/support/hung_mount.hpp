#pragma once

// A FUSE mount that nobody answers: whatever looks at what it holds (a stat of the folder it sits
// on, a link followed into it) waits until the mount goes. A child process makes it in a mount
// namespace of its own, runs the work beside it and hands back what the work wrote; the mount
// goes with the child. Needs root (or a user namespace) and /dev/fuse.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/own_mount_child.hpp"

namespace varnel::testing {

// Whether this machine lets a test make a FUSE mount in a mount namespace of its own.
inline bool can_mount_hung_fuse() {
    return ::access("/dev/fuse", R_OK | W_OK) == 0 &&
           std::system(
               "unshare --mount --propagation private sh -c 'mount -t tmpfs none /mnt' "
               ">/dev/null 2>&1") == 0;
}

using HungMountRun = OwnMountRun;

// Starts `work` in a child beside a hung FUSE mount on `mount_point` (an existing empty folder), to
// be waited for with wait_for_own_mount.
inline OwnMountChild start_beside_hung_mount(const std::filesystem::path& mount_point,
                                             const std::function<std::string()>& work) {
    const auto mount_hung = [mount_point] {
        // Held open and never read: the mount's first request is never answered, nor any after it.
        const int fuse = ::open("/dev/fuse", O_RDWR);
        if (fuse < 0) return false;
        const std::string options = "fd=" + std::to_string(fuse) +
                                    ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                    ",group_id=" + std::to_string(::getgid());
        return ::mount("hung", mount_point.c_str(), "fuse", 0, options.c_str()) == 0;
    };
    return start_with_own_mount(mount_hung, work);
}

// Runs `work` in a child beside a hung FUSE mount on `mount_point` (an existing empty folder). A
// child that has not ended after `bound_seconds` waited on the mount, and is killed; the bound is
// only ever reached by a fault, a passing run ends as soon as the work does.
inline HungMountRun run_beside_hung_mount(const std::filesystem::path& mount_point,
                                          const std::function<std::string()>& work, int bound_seconds = 60) {
    return wait_for_own_mount(start_beside_hung_mount(mount_point, work), bound_seconds);
}

}  // namespace varnel::testing
