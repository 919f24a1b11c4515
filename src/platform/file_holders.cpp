#include "platform/file_holders.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/answering_file_system.hpp"
#include "platform/folder_walk.hpp"
#include "platform/mount_table.hpp"
#include "platform/overlay_places.hpp"
#include "platform/process_maps.hpp"
#include "platform/process_names.hpp"
#include "platform/worker_process.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// How long the reading of the tables of maps may go without reading one before the table it is on
// is taken as not answering: far longer than any answering process's takes.
constexpr std::chrono::milliseconds maps_stall_bound{1000};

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

// A folder of /proc opened for listing; none when it cannot be opened.
DirHandle open_listing(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return DirHandle(dir);
}

bool is_number(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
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
    explicit Targets(const WatchedFiles& watched)
        : places_(places_of(watched)), silent_(places_not_answering(places_and_files(places_, watched))) {
        for (const fs::path& file : watched.files) {
            struct stat info {};
            // A file that is a link is followed only once the look at it answered.
            if (is_silent(file.parent_path()) || is_silent(file)) continue;
            if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode))
                add(FileId{info.st_dev, info.st_ino}, file);
        }
        std::set<std::pair<dev_t, ino_t>> visited;
        for (const fs::path& folder : watched.folders) {
            if (is_silent(folder)) continue;
            for (const UnwalkedFolder& left :
                 walk_folder_tree(folder, visited, [&](const ListedFolder& listed) { add_folder(listed); }))
                if (left.reason == UnwalkedReason::not_answering) silent_.push_back(left.path);
        }
    }

    // The places whose file system did not answer, in the order they were looked at.
    const std::vector<fs::path>& not_answering() const { return silent_; }

    bool empty() const { return by_inode_.empty(); }

    bool has_inode(ino_t inode) const { return by_inode_.contains(inode); }

    // The watched inode numbers, for a reader that may outlive this search.
    std::shared_ptr<const std::unordered_set<ino_t>> inode_numbers() const {
        auto numbers = std::make_shared<std::unordered_set<ino_t>>();
        numbers->reserve(by_inode_.size());
        for (const auto& [inode, files] : by_inode_) numbers->insert(inode);
        return numbers;
    }

    // The first watched file of that inode number, on whatever device.
    const fs::path* first_of_inode(ino_t inode) const {
        const auto found = by_inode_.find(inode);
        return found == by_inode_.end() ? nullptr : &found->second.front().named;
    }

    // The watched folders and the folders of the watched files, each placed by its folders' own
    // device and inode numbers, read the first time an overlay is seen through.
    const std::vector<std::vector<FolderId>>& place_ways() const {
        if (!place_ways_) {
            place_ways_.emplace();
            for (const fs::path& place : places_)
                if (!is_silent(place)) place_ways_->push_back(folder_way(place));
        }
        return *place_ways_;
    }

    // The first watched file that is `held`, if any.
    const fs::path* find(const FileId& held) const {
        const auto found = by_inode_.find(held.inode);
        if (found == by_inode_.end()) return nullptr;
        for (const WatchedFile& file : found->second)
            if (file.device == held.device) return &file.named;
        return nullptr;
    }

private:
    // The folders of the watched files and the watched folders, each once: what the search asks.
    static std::vector<fs::path> places_of(const WatchedFiles& watched) {
        std::vector<fs::path> places;
        for (const fs::path& file : watched.files)
            if (std::find(places.begin(), places.end(), file.parent_path()) == places.end())
                places.push_back(file.parent_path());
        places.insert(places.end(), watched.folders.begin(), watched.folders.end());
        return places;
    }

    static std::vector<fs::path> places_and_files(std::vector<fs::path> places, const WatchedFiles& watched) {
        places.insert(places.end(), watched.files.begin(), watched.files.end());
        return places;
    }

    void add(const FileId& id, fs::path named) {
        by_inode_[id.inode].push_back(WatchedFile{id.device, std::move(named)});
    }

    // Every regular file of the folder, read from its listing: the inode number each entry gives is
    // the file's own wherever the folder's "." entry gives the folder's own, so a folder of
    // thousands of session files costs a few listing reads. Where the numbers differ (some stacked
    // file systems), each file is asked, never through a link.
    void add_folder(const ListedFolder& folder) {
        for (const FolderEntry& entry : folder.entries) {
            if (entry.type != DT_REG) continue;
            if (folder.listed_numbers_hold) {
                add(FileId{folder.device, entry.inode}, folder.path / entry.name);
                continue;
            }
            struct stat info {};
            if (::fstatat(folder.fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode))
                add(FileId{info.st_dev, info.st_ino}, folder.path / entry.name);
        }
    }

    bool is_silent(const fs::path& place) const {
        return std::find(silent_.begin(), silent_.end(), place) != silent_.end();
    }

    std::vector<fs::path> places_;
    std::vector<fs::path> silent_;  // places whose file system did not answer
    mutable std::optional<std::vector<std::vector<FolderId>>> place_ways_;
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

// What one process holds, read from its folders of /proc below the open `proc`.
class ProcessFiles {
public:
    ProcessFiles(int proc, const fs::path& proc_root, std::string pid, const Targets& targets)
        : proc_(proc), proc_root_(proc_root), pid_(std::move(pid)), targets_(targets) {}

    // The first watched file it holds open: each descriptor's inode number read from its fdinfo,
    // and only one whose number is watched asked for its device. Without numbers from fdinfo (an
    // old kernel, a table not the kernel's) each descriptor's cached attributes are asked instead.
    const fs::path* first_open_file() {
        DirHandle fds = open_listing(proc_, (pid_ + "/fd").c_str());
        if (!fds) return nullptr;
        const int fds_fd = ::dirfd(fds.get());
        const Descriptor fdinfo(
            ::openat(proc_, (pid_ + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (const dirent* entry = ::readdir(fds.get())) {
            if (!is_number(entry->d_name) || !names_a_path(fds_fd, entry->d_name)) continue;
            const std::optional<ino_t> inode = fdinfo_inode(fdinfo.get(), entry->d_name);
            if (inode && !targets_.has_inode(*inode)) continue;
            const std::optional<FileId> held = held_file(fds_fd, entry->d_name);
            if (!held) continue;
            if (const fs::path* watched = find(*held)) return watched;
        }
        return nullptr;
    }

    // The first watched file among the files it has mapped into its memory (read_mapped_files),
    // whether or not it still holds them open.
    const fs::path* first_mapped_file(const MappedFiles& mapped) {
        for (const auto& [device, inode] : mapped.files)
            if (const fs::path* watched = find(FileId{device, inode})) return watched;
        return nullptr;
    }

private:
    const fs::path* find(const FileId& held) {
        if (const fs::path* watched = targets_.find(held)) return watched;
        return through_overlay(held);
    }

    // An overlay mount shows a file of one of its folders by that file's own inode number, under
    // a device of the overlay's. One whose folders may hold a watched file (placed by the folders
    // themselves, as the process that mounted it sees them, or not placeable at all) is taken to
    // show the watched file of that number, whichever folder it comes from: a false holder costs a
    // refusal, a missed one lost lines. An overlay whose layers lie on more than one file system
    // shows each layer's files under a device of its own making, which no mount lists: a file on
    // such a device may come from any overlay.
    const fs::path* through_overlay(const FileId& held) {
        if (!mounts_) mounts_ = read_mount_table(proc_root_ / pid_ / "mountinfo");
        const bool listed = std::any_of(mounts_->begin(), mounts_->end(),
                                        [&](const MountEntry& mount) { return mount.device == held.device; });
        for (const MountEntry& mount : *mounts_) {
            if ((listed && mount.device != held.device) || mount.type != "overlay") continue;
            if (overlay_layer_showing(mount, proc_root_ / pid_, targets_.place_ways(), false))
                return targets_.first_of_inode(held.inode);
        }
        return nullptr;
    }

    int proc_;
    const fs::path& proc_root_;
    std::string pid_;
    const Targets& targets_;
    std::optional<std::vector<MountEntry>> mounts_;
};

}  // namespace

std::vector<FileHolder> find_file_holders(const WatchedFiles& watched, const fs::path& proc_root,
                                          std::vector<fs::path>* not_answering) {
    std::vector<FileHolder> holders;
    const Targets targets(watched);
    if (not_answering != nullptr)
        not_answering->insert(not_answering->end(), targets.not_answering().begin(),
                              targets.not_answering().end());
    if (targets.empty()) return holders;
    DirHandle proc = open_listing(AT_FDCWD, proc_root.c_str());
    if (!proc) return holders;
    const int proc_fd = ::dirfd(proc.get());
    const std::vector<std::string> ours = this_programs_processes();
    const uid_t own_user = ::geteuid();
    const fs::path& anything = watched.folders.empty() ? watched.files.front() : watched.folders.front();
    const auto add_holder = [&](const std::string& pid, const fs::path& file, bool unanswered) {
        // A process that ends before its name is read still held the file a moment ago.
        std::optional<std::string> program = process_command_name(proc_root / pid);
        holders.push_back(
            FileHolder{program.value_or(pid), std::strtoll(pid.c_str(), nullptr, 10), file, unanswered});
    };
    // Maps are read only where no descriptor holds a watched file: most processes hold none, and
    // one read of a table is a small part of what listing its descriptors costs.
    std::vector<std::string> unheld;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string_view name(entry->d_name);
        if (!is_number(name) || std::find(ours.begin(), ours.end(), name) != ours.end()) continue;
        struct stat owner {};
        if (::fstatat(proc_fd, entry->d_name, &owner, 0) != 0 || owner.st_uid != own_user) continue;
        ProcessFiles files(proc_fd, proc_root, entry->d_name, targets);
        if (const fs::path* held = files.first_open_file())
            add_holder(entry->d_name, *held, false);
        else
            unheld.emplace_back(name);
    }
    const std::vector<MappedFiles> mapped =
        read_mapped_files(proc_root, unheld, targets.inode_numbers(), maps_stall_bound);
    for (std::size_t i = 0; i < unheld.size(); ++i) {
        if (!mapped[i].answered) {
            add_holder(unheld[i], anything, true);
            continue;
        }
        if (mapped[i].files.empty()) continue;
        ProcessFiles files(proc_fd, proc_root, unheld[i], targets);
        if (const fs::path* held = files.first_mapped_file(mapped[i])) add_holder(unheld[i], *held, false);
    }
    std::sort(holders.begin(), holders.end(),
              [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
    return holders;
}

}  // namespace varnel::platform
