#include "platform/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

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
        table_ = read_mount_table("/proc/self/mountinfo");
        const MountEntry* own = mount_holding(table_, root_);
        if (own == nullptr) return;
        root_device_ = own->device;
        const std::string prefix = root_ == "/" ? root_ : root_ + "/";
        for (const MountEntry& mount : table_)
            if (mount.mount_point.starts_with(prefix)) any_ = true;
    }

    const std::string& root() const { return root_; }

    // Whether the entry at `place` (the root's place joined with the names below it) is where a
    // file system other than the root's is mounted.
    bool other_file_system(const std::string& place) const {
        if (!any_) return false;
        const MountEntry* holding = mount_holding(table_, place);
        return holding != nullptr && holding->mount_point == place && holding->device != root_device_;
    }

private:
    std::string root_;
    std::vector<MountEntry> table_;
    dev_t root_device_ = 0;
    bool any_ = false;
};

struct Walk {
    std::set<std::pair<dev_t, ino_t>>& visited;
    const std::function<void(const ListedFolder&)>& visit;
    const std::function<bool(const std::string&)>& is_named_link;
    const MountsBelow& mounts;
    std::vector<UnwalkedFolder> unwalked;

    void folder(DIR* dir, const fs::path& path, const std::string& place, int depth) {
        const int fd = ::dirfd(dir);
        struct stat own {};
        if (::fstat(fd, &own) != 0 || !visited.insert({own.st_dev, own.st_ino}).second) return;
        std::vector<FolderEntry> entries;
        bool numbers_hold = false;
        while (const dirent* listed = ::readdir(dir)) {
            const std::string_view name(listed->d_name);
            if (name == ".") numbers_hold = listed->d_ino == own.st_ino;
            if (name == "." || name == "..") continue;
            if (mounts.other_file_system(place + "/" + listed->d_name)) {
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
        visit(ListedFolder{path, fd, own.st_dev, numbers_hold, entries});
        for (const FolderEntry& entry : entries) {
            if (entry.type != DT_DIR) continue;
            if (depth >= deepest_walked_folder) {
                unwalked.push_back({path / entry.name, UnwalkedReason::too_deep});
                continue;
            }
            DirHandle below = open_folder(fd, entry.name.c_str(), O_NOFOLLOW);
            if (below) folder(below.get(), path / entry.name, place + "/" + entry.name, depth + 1);
        }
    }
};

}  // namespace

std::vector<UnwalkedFolder> walk_folder_tree(const fs::path& root, std::set<std::pair<dev_t, ino_t>>& visited,
                                             const std::function<void(const ListedFolder&)>& visit,
                                             const std::function<bool(const std::string&)>& is_named_link) {
    DirHandle dir = open_folder(AT_FDCWD, root.c_str(), 0);
    if (!dir) return {};
    const MountsBelow mounts(::dirfd(dir.get()));
    Walk walk{visited, visit, is_named_link, mounts, {}};
    walk.folder(dir.get(), root, mounts.root() == "/" ? std::string() : mounts.root(), 0);
    return std::move(walk.unwalked);
}

}  // namespace varnel::platform
