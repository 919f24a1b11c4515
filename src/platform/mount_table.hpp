#pragma once

// The mounts a process sees, as its /proc/<pid>/mountinfo lists them: read as text, so that no
// mounted file system is asked anything (a hung network or FUSE mount cannot make a reader wait).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

struct MountEntry {
    dev_t device = 0;           // the device its file system reports in /proc
    std::string mount_point;    // as the process sees it, escapes undone
    std::string type;           // "ext4", "overlay", "fuse.sshfs", …
    std::string super_options;  // the file system's own options, still escaped
};

// Every line of a mountinfo text, in its order (a later mount on the same point covers an earlier
// one); lines that are not mountinfo lines are left out.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The mounts of the file; none when it cannot be read.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& mountinfo);

// The mount that holds an absolute path: the one on its longest leading folder, the latest
// of those on the same point. Only the text is compared; no link in `path` is followed.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path);

// The folders an overlay mount is made of, its upper folder first, then its lower ones (data-only
// layers included), each as the options name it; none for a mount of another type.
std::vector<std::string> overlay_layers(const MountEntry& mount);

}  // namespace varnel::platform
