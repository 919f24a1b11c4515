#include "platform/file_holders.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/process_names.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// Session folders are a few levels deep; a deeper tree is no Codex home's.
constexpr int deepest_folder = 32;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A folder opened below `parent` for listing; none when it cannot be opened. `follow` says whether
// a link in its place is followed.
DirHandle open_listing(int parent, const char* name, bool follow = true) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return DirHandle(dir);
}

bool is_number(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_dot_or_dot_dot(std::string_view name) {
    return name == "." || name == "..";
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

struct WatchedFile {
    dev_t device;
    fs::path named;
};

// The watched files by inode number, collected once per search: a descriptor is looked up by the
// inode its fdinfo names, and only one whose number is here is asked for its device.
class Targets {
public:
    explicit Targets(const WatchedFiles& watched) {
        for (const fs::path& file : watched.files) {
            struct stat info {};
            if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                add(FileId{info.st_dev, info.st_ino}, file);
        }
        for (const fs::path& folder : watched.folders) {
            DirHandle listing = open_listing(AT_FDCWD, folder.c_str());
            if (listing) add_folder(listing.get(), folder, 0);
        }
    }

    bool empty() const { return by_inode_.empty(); }

    bool has_inode(ino_t inode) const { return by_inode_.contains(inode); }

    // The first watched file that is `held`, if any.
    const fs::path* find(const FileId& held) const {
        const auto found = by_inode_.find(held.inode);
        if (found == by_inode_.end()) return nullptr;
        for (const WatchedFile& file : found->second)
            if (file.device == held.device) return &file.named;
        return nullptr;
    }

private:
    void add(const FileId& id, fs::path named) {
        by_inode_[id.inode].push_back(WatchedFile{id.device, std::move(named)});
    }

    // Every regular file below the folder, read from its listing: the inode number each entry
    // gives is the file's own wherever the folder's "." entry gives the folder's own, so a folder of
    // thousands of session files costs a few listing reads and one stat per folder. Where the
    // numbers differ (some stacked file systems), or the listing gives no type, each entry is asked.
    void add_folder(DIR* dir, const fs::path& named, int depth) {
        struct stat own {};
        if (::fstat(::dirfd(dir), &own) != 0) return;
        std::vector<std::pair<std::string, ino_t>> entries;
        std::vector<std::string> folders;
        bool listing_numbers_hold = false;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == ".") listing_numbers_hold = entry->d_ino == own.st_ino;
            if (is_dot_or_dot_dot(name)) continue;
            if (entry->d_type == DT_DIR) {
                folders.emplace_back(name);
            } else if (entry->d_type == DT_REG) {
                entries.emplace_back(name, entry->d_ino);
            } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
                entries.emplace_back(name, 0);  // asked below
            }
        }
        for (auto& [name, inode] : entries) {
            if (inode != 0 && listing_numbers_hold) {
                add(FileId{own.st_dev, inode}, named / name);
                continue;
            }
            struct stat info {};
            if (::fstatat(::dirfd(dir), name.c_str(), &info, 0) != 0) continue;
            if (S_ISREG(info.st_mode)) {
                add(FileId{info.st_dev, info.st_ino}, named / name);
            } else if (S_ISDIR(info.st_mode) && inode == 0) {
                // A folder whose listing gave no type; a link to a folder is not followed.
                struct stat link {};
                if (::fstatat(::dirfd(dir), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(link.st_mode))
                    folders.push_back(name);
            }
        }
        if (depth >= deepest_folder) return;
        for (const std::string& name : folders) {
            DirHandle below = open_listing(::dirfd(dir), name.c_str(), false);
            if (below) add_folder(below.get(), named / name, depth + 1);
        }
    }

    std::unordered_map<ino_t, std::vector<WatchedFile>> by_inode_;
};

// The inode number in a descriptor's fdinfo ("ino:\t<n>"), which procfs gives without asking the
// file's own file system; none when the kernel does not write it or the descriptor is gone.
std::optional<ino_t> fdinfo_inode(int fdinfo_folder, const char* name) {
    if (fdinfo_folder < 0) return std::nullopt;
    const Descriptor file(::openat(fdinfo_folder, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    // "pos:", "flags:", "mnt_id:" and "ino:" come first, whatever follows them.
    char buffer[256];
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer - 1);
    if (got <= 0) return std::nullopt;
    buffer[got] = '\0';
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    const std::size_t at = text.find("\nino:");
    if (at == std::string_view::npos) return std::nullopt;
    char* end = nullptr;
    const unsigned long long inode = std::strtoull(buffer + at + 5, &end, 10);
    if (end == buffer + at + 5) return std::nullopt;
    return static_cast<ino_t>(inode);
}

// The device and inode of the file a descriptor holds, from the attributes the kernel has cached:
// a network or FUSE file system is not asked again, so a hung one cannot make this wait.
std::optional<FileId> held_file(int fd_folder, const char* name) {
    struct statx info {};
    if (::statx(fd_folder, name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &info) != 0) return std::nullopt;
    if (!S_ISREG(info.stx_mode)) return std::nullopt;
    return FileId{::makedev(info.stx_dev_major, info.stx_dev_minor), static_cast<ino_t>(info.stx_ino)};
}

// Whether a descriptor may hold a file of a file system: its link names a path. A socket, a pipe or
// an event names itself ("socket:[…]"), and is left there, one call spent on it.
bool names_a_path(int fd_folder, const char* name) {
    char target[256];
    const ssize_t length = ::readlinkat(fd_folder, name, target, sizeof target);
    if (length < 0) return errno == ENAMETOOLONG;
    // A path longer than the buffer is cut short, but still starts with "/".
    return length > 0 && target[0] == '/';
}

// The first watched file that process `pid` holds, its folders read below the open `proc`: each
// descriptor's inode number read from its fdinfo, and only one whose number is watched asked for
// its device. Without numbers from fdinfo (an old kernel, a table not the kernel's) each
// descriptor's cached attributes are asked instead.
const fs::path* first_held_file(int proc, const std::string& pid, const Targets& targets) {
    DirHandle fds = open_listing(proc, (pid + "/fd").c_str());
    if (!fds) return nullptr;
    const int fds_fd = ::dirfd(fds.get());
    const Descriptor fdinfo(::openat(proc, (pid + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    while (const dirent* entry = ::readdir(fds.get())) {
        if (!is_number(entry->d_name) || !names_a_path(fds_fd, entry->d_name)) continue;
        const std::optional<ino_t> inode = fdinfo_inode(fdinfo.get(), entry->d_name);
        if (inode && !targets.has_inode(*inode)) continue;
        const std::optional<FileId> held = held_file(fds_fd, entry->d_name);
        if (!held) continue;
        if (const fs::path* watched = targets.find(*held)) return watched;
    }
    return nullptr;
}

}  // namespace

std::vector<FileHolder> find_file_holders(const WatchedFiles& watched, const fs::path& proc_root) {
    std::vector<FileHolder> holders;
    const Targets targets(watched);
    if (targets.empty()) return holders;
    DirHandle proc = open_listing(AT_FDCWD, proc_root.c_str());
    if (!proc) return holders;
    const int proc_fd = ::dirfd(proc.get());
    const std::string own_pid = std::to_string(::getpid());
    const uid_t own_user = ::geteuid();
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        if (!is_number(name) || name == own_pid) continue;
        struct stat owner {};
        if (::fstatat(proc_fd, entry->d_name, &owner, 0) != 0 || owner.st_uid != own_user) continue;
        const fs::path* held = first_held_file(proc_fd, entry->d_name, targets);
        if (held == nullptr) continue;
        // A process that ends before its name is read still held the file a moment ago.
        std::optional<std::string> program = process_command_name(proc_root / entry->d_name);
        holders.push_back(
            FileHolder{program.value_or(std::string(name)), std::strtoll(entry->d_name, nullptr, 10), *held});
    }
    std::sort(holders.begin(), holders.end(),
              [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace varnel::platform
