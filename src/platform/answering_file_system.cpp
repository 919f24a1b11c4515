#include "platform/answering_file_system.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// Looks at `place` through links to its end, asking the file system itself: a lookup and the
// attributes may come from a cache for minutes, its statistics and a folder's entries do not. Each
// answer counts in `answers`, so a slow file system is seen to answer.
void reach_file_system(const fs::path& place, std::atomic<int>& answers) {
    // O_PATH opens nothing: no device is opened, no FIFO waited on.
    const int fd = ::open(place.c_str(), O_PATH | O_CLOEXEC);
    ++answers;
    if (fd < 0) return;
    struct statfs volume {};
    (void)::fstatfs(fd, &volume);
    ++answers;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ++answers;
        const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ++answers;
        if (listing >= 0) {
            char entries[4096];
            (void)::getdents64(listing, entries, sizeof entries);
            ::close(listing);
        }
    }
    ::close(fd);
}

}  // namespace

bool may_wait_on_file_system(const fs::path& path) {
    return may_wait(read_mount_table("/proc/self/mountinfo"), path);
}

std::vector<fs::path> places_not_answering(const std::vector<fs::path>& places,
                                           std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    struct Look {
        fs::path place;
        std::shared_ptr<std::atomic<int>> answers;
        std::unique_ptr<WorkOnTheSide<bool>> work;
        std::optional<bool> ended;
    };
    const std::vector<MountEntry> table = read_mount_table("/proc/self/mountinfo");
    std::vector<Look> looks;
    for (const fs::path& place : places) {
        if (!may_wait(table, place)) continue;
        auto answers = std::make_shared<std::atomic<int>>(0);
        looks.push_back(Look{place, answers, std::make_unique<WorkOnTheSide<bool>>([place, answers] {
                                 reach_file_system(place, *answers);
                                 return true;
                             }),
                             std::nullopt});
    }
    // Side by side, under one bound that an answer to any of them starts again: a slow file
    // system that keeps answering is waited out, one that stops is not.
    int answered = 0;
    auto last_answer = Clock::now();
    for (;;) {
        bool waiting = false;
        int now_answered = 0;
        for (Look& look : looks) {
            if (!look.ended) look.ended = look.work->take_by(Clock::now());
            waiting = waiting || !look.ended;
            now_answered += look.answers->load();
        }
        if (!waiting) break;
        if (now_answered != answered) {
            answered = now_answered;
            last_answer = Clock::now();
        }
        if (Clock::now() - last_answer >= bound) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(bound, std::chrono::milliseconds(20)));
    }
    std::vector<fs::path> silent;
    for (const Look& look : looks)
        if (!look.ended) silent.push_back(look.place);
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
