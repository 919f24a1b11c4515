#include "platform/folder_walk.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/place_report.hpp"
#include "platform/answering_file_system.hpp"
#include "platform/mount_table.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_folder(int parent, const char* name, int flags) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return DirHandle(dir);
}

// The walked folder itself may be where a file system that never answers is mounted: opened from
// a worker that is left behind when it does not answer in time (errno ETIMEDOUT).
DirHandle open_root(const fs::path& root) {
    const int fd = open_folder_within_bound(root, 0);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return DirHandle(dir);
}

unsigned char type_of(mode_t mode) {
    if (S_ISREG(mode)) return DT_REG;
    if (S_ISDIR(mode)) return DT_DIR;
    if (S_ISLNK(mode)) return DT_LNK;
    if (S_ISFIFO(mode)) return DT_FIFO;
    if (S_ISSOCK(mode)) return DT_SOCK;
    if (S_ISCHR(mode)) return DT_CHR;
    if (S_ISBLK(mode)) return DT_BLK;
    return DT_UNKNOWN;
}

// The mounts below the walked root, as this process sees them, and the root's own file system.
// Where the root's place cannot be told (no /proc), no mount is known and none is guarded against.
class MountsBelow {
public:
    explicit MountsBelow(int root_fd) {
        char place[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(root_fd);
        const ssize_t length = ::readlink(link.c_str(), place, sizeof place);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof place || place[0] != '/') return;
        root_.assign(place, static_cast<std::size_t>(length));
        const std::vector<MountEntry> table = read_mount_table("/proc/self/mountinfo");
        const MountEntry* own = mount_holding(table, root_);
        if (own == nullptr) return;
        const std::string prefix = root_ == "/" ? root_ : root_ + "/";
        for (const MountEntry& mount : table) {
            if (!mount.mount_point.starts_with(prefix)) continue;
            // The latest mount on a place is the one seen there.
            const MountEntry* seen = mount_holding(table, mount.mount_point);
            if (seen == &mount && mount.device != own->device) others_.insert(mount.mount_point);
        }
    }

    const std::string& root() const { return root_; }
    bool none() const { return others_.empty(); }

    // The places below the root where another file system is mounted.
    std::vector<std::string> other_mount_points() const { return {others_.begin(), others_.end()}; }

    // Whether the entry at `place` (the root's place joined with the names below it) is where a
    // file system other than the root's is mounted.
    bool other_file_system(const std::string& place) const { return others_.contains(place); }

private:
    std::string root_;
    std::unordered_set<std::string> others_;
};

struct Walk {
    std::set<std::pair<dev_t, ino_t>>& visited;
    const std::function<void(const ListedFolder&)>& visit;
    const std::function<bool(const std::string&)>& is_named_link;
    const MountsBelow& mounts;
    std::vector<UnwalkedFolder> unwalked;

    void folder(DIR* dir, const fs::path& path, const std::string& place, int depth) {
        const int fd = ::dirfd(dir);
        std::optional<base::PlaceStep> listing(std::in_place, "list", path);
        struct stat own {};
        if (::fstat(fd, &own) != 0 || !visited.insert({own.st_dev, own.st_ino}).second) return;
        std::vector<FolderEntry> entries;
        bool numbers_hold = false;
        while (const dirent* listed = ::readdir(dir)) {
            const std::string_view name(listed->d_name);
            if (name == ".") numbers_hold = listed->d_ino == own.st_ino;
            if (name == "." || name == "..") continue;
            if (!mounts.none() && mounts.other_file_system(place + "/" + listed->d_name)) {
                unwalked.push_back({path / name, UnwalkedReason::other_file_system});
                continue;
            }
            FolderEntry entry{std::string(name), listed->d_type, listed->d_ino};
            if (entry.type == DT_UNKNOWN) {
                struct stat info {};
                if (::fstatat(fd, listed->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                entry.type = type_of(info.st_mode);
                entry.inode = info.st_ino;
            }
            if (entry.type == DT_LNK && is_named_link && is_named_link(entry.name))
                unwalked.push_back({path / name, UnwalkedReason::link});
            entries.push_back(std::move(entry));
        }
        listing.reset();
        visit(ListedFolder{path, fd, own.st_dev, numbers_hold, entries});
        for (const FolderEntry& entry : entries) {
            if (entry.type != DT_DIR) continue;
            if (depth >= deepest_walked_folder) {
                unwalked.push_back({path / entry.name, UnwalkedReason::too_deep});
                continue;
            }
            DirHandle below;
            {
                const base::PlaceStep opening("open", path / entry.name);
                below = open_folder(fd, entry.name.c_str(), O_NOFOLLOW);
            }
            if (below) folder(below.get(), path / entry.name, place + "/" + entry.name, depth + 1);
        }
    }
};

}  // namespace

std::vector<UnwalkedFolder> walk_folder_tree(const fs::path& root, std::set<std::pair<dev_t, ino_t>>& visited,
                                             const std::function<void(const ListedFolder&)>& visit,
                                             const std::function<bool(const std::string&)>& is_named_link) {
    DirHandle dir;
    {
        const base::PlaceStep opening("open", root);
        dir = open_root(root);
    }
    if (!dir) {
        if (errno == ETIMEDOUT) return {UnwalkedFolder{root, UnwalkedReason::not_answering}};
        return {};
    }
    const MountsBelow mounts(::dirfd(dir.get()));
    Walk walk{visited, visit, is_named_link, mounts, {}};
    walk.folder(dir.get(), root, mounts.root() == "/" ? std::string() : mounts.root(), 0);
    return std::move(walk.unwalked);
}

MountsBelowFolder::MountsBelowFolder(const fs::path& root) : root_(root) {
    // A root that does not answer knows no mount below it: the callers ask it first.
    DirHandle dir = open_root(root);
    if (!dir) return;
    const MountsBelow mounts(::dirfd(dir.get()));
    place_ = mounts.root() == "/" ? std::string() : mounts.root();
    mount_points_ = mounts.other_mount_points();
}

std::optional<fs::path> MountsBelowFolder::first_on_the_way(const fs::path& relative) const {
    if (mount_points_.empty()) return std::nullopt;
    std::string place = place_;
    fs::path named = root_;
    for (const fs::path& part : relative) {
        place += "/" + part.string();
        named /= part;
        if (std::find(mount_points_.begin(), mount_points_.end(), place) != mount_points_.end()) return named;
    }
    return std::nullopt;
}

}  // namespace varnel::platform
