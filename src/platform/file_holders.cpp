#include "platform/file_holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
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

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A folder opened below `parent` for listing; none when it cannot be opened.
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

struct WatchedFolder {
    std::string real_prefix;  // the folder's real path with a trailing "/"
    fs::path named;           // as the caller named it
};

// A path with every link resolved, as the kernel shows a descriptor's file; none when it is gone.
std::optional<std::string> real_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// The watched paths resolved once per search, to the real paths the descriptor links show.
struct Targets {
    std::unordered_map<std::string, fs::path> files;
    std::vector<WatchedFolder> folders;

    explicit Targets(const WatchedFiles& watched) {
        for (const fs::path& file : watched.files) {
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (std::optional<std::string> real = real_path(file)) files.emplace(std::move(*real), file);
        }
        for (const fs::path& folder : watched.folders) {
            struct stat info {};
            if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
            std::optional<std::string> real = real_path(folder);
            if (!real) continue;
            if (real->back() != '/') real->push_back('/');
            folders.push_back(WatchedFolder{std::move(*real), folder});
        }
    }

    bool empty() const { return files.empty() && folders.empty(); }

    // The watched file the descriptor `name` of the listing `fds` names, if any. Reading the link
    // is the one call most descriptors cost: sockets, pipes and other files are told apart by it.
    std::optional<fs::path> match(int fds, const char* name) const {
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(fds, name, target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target || target[0] != '/')
            return std::nullopt;
        const std::string held(target, static_cast<std::size_t>(length));
        if (auto found = files.find(held); found != files.end()) return found->second;
        for (const WatchedFolder& folder : folders) {
            if (held.size() <= folder.real_prefix.size() || !held.starts_with(folder.real_prefix)) continue;
            // A folder below the watched one held open for listing is no file of its.
            struct stat info {};
            if (::fstatat(fds, name, &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
            return folder.named / fs::path(held.substr(folder.real_prefix.size()));
        }
        return std::nullopt;
    }
};

// The first watched file that process `pid` holds, its folder read through the open `proc`.
std::optional<fs::path> first_held_file(int proc, const char* pid, const Targets& targets) {
    const std::string fd_folder = std::string(pid) + "/fd";
    DirHandle fds = open_listing(proc, fd_folder.c_str());
    if (!fds) return std::nullopt;
    const int fds_fd = ::dirfd(fds.get());
    while (const dirent* entry = ::readdir(fds.get())) {
        if (!is_number(entry->d_name)) continue;
        if (std::optional<fs::path> held = targets.match(fds_fd, entry->d_name)) return held;
    }
    return std::nullopt;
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
        std::optional<fs::path> held = first_held_file(proc_fd, entry->d_name, targets);
        if (!held) continue;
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
