#include "platform/answering_file_system.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/mount_table.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// File systems kept on a disk or in memory by the kernel itself: a look at them ends. Any other
// (FUSE, NFS, SMB, an overlay whose layers may be any of these) may wait for ever.
bool is_kernel_kept(std::string_view type) {
    static constexpr std::array<std::string_view, 24> kept = {
        "ext2",    "ext3",     "ext4",    "xfs",   "btrfs", "tmpfs",    "ramfs",    "f2fs",
        "vfat",    "msdos",    "exfat",   "ntfs3", "jfs",   "zfs",      "bcachefs", "nilfs2",
        "hfsplus", "squashfs", "iso9660", "udf",   "erofs", "devtmpfs", "proc",     "sysfs"};
    return std::find(kept.begin(), kept.end(), type) != kept.end();
}

bool may_wait(const std::vector<MountEntry>& table, const fs::path& path) {
    std::error_code error;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
    if (error || table.empty()) return true;
    fs::path place = "/";
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return true;
        place /= part;
        const MountEntry* holding = mount_holding(table, place.native());
        if (holding == nullptr || !is_kernel_kept(holding->type)) return true;
        struct stat info {};
        if (::lstat(place.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
        if (S_ISLNK(info.st_mode)) return true;
    }
    return false;
}

}  // namespace

bool may_wait_on_file_system(const fs::path& path) {
    return may_wait(read_mount_table("/proc/self/mountinfo"), path);
}

std::vector<fs::path> places_not_answering(const std::vector<fs::path>& places,
                                           std::chrono::milliseconds bound) {
    const std::vector<MountEntry> table = read_mount_table("/proc/self/mountinfo");
    std::vector<std::pair<fs::path, std::unique_ptr<WorkOnTheSide<bool>>>> looks;
    for (const fs::path& place : places) {
        if (!may_wait(table, place)) continue;
        looks.emplace_back(place, std::make_unique<WorkOnTheSide<bool>>([place] {
                               struct stat info {};
                               return ::lstat(place.c_str(), &info) == 0;
                           }));
    }
    // One bound for all: they are looked at side by side.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<fs::path> silent;
    for (auto& [place, look] : looks)
        if (!look->take_by(deadline)) silent.push_back(place);
    return silent;
}

int open_folder_within_bound(const fs::path& folder, int flags, std::chrono::milliseconds bound) {
    const auto open_it = [folder, flags] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
        return std::pair<int, int>(fd, fd < 0 ? errno : 0);
    };
    if (!may_wait_on_file_system(folder)) {
        const auto [fd, error] = open_it();
        errno = error;
        return fd;
    }
    const std::optional<std::pair<int, int>> opened =
        answer_within_bound<std::pair<int, int>>(open_it, bound, [](std::pair<int, int>& late) {
            if (late.first >= 0) ::close(late.first);
        });
    if (!opened) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = opened->second;
    return opened->first;
}

}  // namespace varnel::platform
