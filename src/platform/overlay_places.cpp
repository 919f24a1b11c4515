#include "platform/overlay_places.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "platform/answering_file_system.hpp"
#include "platform/process_names.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

FolderId id_of(const struct stat& info) {
    return FolderId{info.st_dev, info.st_ino};
}

enum class Placing { placed, unplaceable, unseen };

struct LayerPlace {
    Placing how = Placing::unseen;
    std::vector<FolderId> way;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Folder trees deeper than this are no layer's.
constexpr int deepest_layer = 256;

// The folders from the top down to the folder `fd`, found by "..": whatever links or mounts led
// there, these are the folders themselves. None when the top was not reached.
std::vector<FolderId> way_down_to(int fd) {
    std::vector<FolderId> way;
    int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    bool at_top = false;
    for (int depth = 0; at >= 0 && depth < deepest_layer && !at_top; ++depth) {
        struct stat info {};
        if (::fstat(at, &info) != 0) break;
        at_top = !way.empty() && way.back() == id_of(info);
        if (!at_top) way.push_back(id_of(info));
        const int parent = at_top ? -1 : ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = parent;
    }
    if (at >= 0) ::close(at);
    if (!at_top) return {};
    std::reverse(way.begin(), way.end());
    return way;
}

// The layer as the process sees it: an absolute one from its root, its links resolved there too;
// a relative one, when `guess_relative`, from the folder the process works in now (the one it
// mounted from, as long as it has not moved), else unplaceable. Unseen when it is not there.
LayerPlace place_layer(const fs::path& process, const std::string& layer, bool guess_relative) {
    const bool relative = layer.empty() || layer.front() != '/';
    if (relative && !guess_relative) return LayerPlace{Placing::unplaceable, {}};
    Fd start(::open((process / (relative ? "cwd" : "root")).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (start.get() < 0) return LayerPlace{relative ? Placing::unplaceable : Placing::unseen, {}};
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // A link of /proc (/proc/self/fd/7, say) names what the mounting process had open then; here
    // it would name this process's own.
    how.resolve = RESOLVE_NO_MAGICLINKS | (relative ? 0 : RESOLVE_IN_ROOT);
    Fd folder(static_cast<int>(::syscall(SYS_openat2, start.get(), layer.c_str(), &how, sizeof how)));
    if (folder.get() < 0) {
        const bool absent = errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        return LayerPlace{absent ? Placing::unseen : Placing::unplaceable, {}};
    }
    std::vector<FolderId> way = way_down_to(folder.get());
    if (way.empty()) return LayerPlace{Placing::unplaceable, {}};
    return LayerPlace{Placing::placed, std::move(way)};
}

// Each layer as the process sees it, else (an absolute one it does not see) as this one does.
std::vector<LayerPlace> place_layers(const fs::path& process, const std::vector<std::string>& layers,
                                     bool guess_relative) {
    std::vector<LayerPlace> places;
    for (const std::string& layer : layers) {
        LayerPlace place = place_layer(process, layer, guess_relative);
        if (place.how == Placing::unseen && !layer.empty() && layer.front() == '/')
            place = place_layer("/proc/self", layer, guess_relative);
        places.push_back(std::move(place));
    }
    return places;
}

bool contains(const std::vector<FolderId>& way, const FolderId& id) {
    return std::find(way.begin(), way.end(), id) != way.end();
}

// Whether a placed layer is one of the places, lies inside one or holds one.
bool shows(const std::vector<FolderId>& layer_way, const std::vector<std::vector<FolderId>>& places) {
    return std::any_of(places.begin(), places.end(), [&](const std::vector<FolderId>& place) {
        return !place.empty() && (contains(layer_way, place.back()) || contains(place, layer_way.back()));
    });
}

}  // namespace

std::vector<FolderId> folder_way(const fs::path& folder) {
    std::error_code error;
    const fs::path real = fs::canonical(folder, error);
    if (error) return {};
    std::vector<FolderId> way;
    fs::path at = "/";
    struct stat info {};
    if (::stat("/", &info) != 0) return {};
    way.push_back(id_of(info));
    for (const fs::path& part : real.relative_path()) {
        at /= part;
        if (::stat(at.c_str(), &info) != 0) return {};
        way.push_back(id_of(info));
    }
    return way;
}

namespace {

// A layer that may show one of the places, and whether it was placed at all.
struct LayerShowing {
    std::string layer;
    bool placed = true;
};

std::optional<LayerShowing> layer_showing(const MountEntry& mount, const fs::path& process,
                                          const std::vector<std::vector<FolderId>>& places,
                                          bool guess_relative) {
    const std::vector<std::string> layers = overlay_layers(mount);
    if (layers.empty()) return std::nullopt;
    // A layer may sit on a file system that never answers: one that does not is unplaceable.
    const std::optional<std::vector<LayerPlace>> placed = answer_within_bound<std::vector<LayerPlace>>(
        [process, layers, guess_relative] { return place_layers(process, layers, guess_relative); },
        file_system_answer_bound);
    // A namespace's own root is made of folders outside it (a container's layers), which none of
    // its programs can reach but through the overlay itself.
    const bool a_root = mount.mount_point == "/";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (!placed) return LayerShowing{layers[i], false};
        const LayerPlace& place = (*placed)[i];
        // Named through a link or a mount since gone: it may be any folder.
        if (place.how == Placing::unplaceable || (place.how == Placing::unseen && !a_root))
            return LayerShowing{layers[i], false};
        if (place.how == Placing::placed && shows(place.way, places)) return LayerShowing{layers[i], true};
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> overlay_layer_showing(const MountEntry& mount, const fs::path& process,
                                                 const std::vector<std::vector<FolderId>>& places,
                                                 bool guess_relative) {
    std::optional<LayerShowing> showing = layer_showing(mount, process, places, guess_relative);
    if (!showing) return std::nullopt;
    return std::move(showing->layer);
}

std::optional<OverlayShowing> find_overlay_showing(const std::vector<fs::path>& places,
                                                   const fs::path& proc_root) {
    std::vector<std::vector<FolderId>> ways;
    for (const fs::path& place : places) ways.push_back(folder_way(place));
    std::set<std::string> namespaces_read;
    const auto look = [&](const fs::path& process) -> std::optional<std::pair<std::string, LayerShowing>> {
        char link[64];
        const ssize_t length = ::readlink((process / "ns" / "mnt").c_str(), link, sizeof link);
        // A process whose namespace cannot be told is read anyway: it may be the only one seeing it.
        if (length > 0 && !namespaces_read.insert(std::string(link, static_cast<std::size_t>(length))).second)
            return std::nullopt;
        for (const MountEntry& mount : read_mount_table(process / "mountinfo")) {
            if (mount.type != "overlay") continue;
            if (std::optional<LayerShowing> layer = layer_showing(mount, process, ways, true))
                return std::pair(mount.mount_point, *layer);
        }
        return std::nullopt;
    };
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir(proc_root.c_str()), ::closedir);
    if (!proc) return std::nullopt;
    const uid_t own_user = ::geteuid();
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        struct stat owner {};
        const fs::path process = proc_root / name;
        if (::stat(process.c_str(), &owner) != 0 || owner.st_uid != own_user) continue;
        if (auto seen = look(process)) {
            const std::optional<std::string> program = process_command_name(process);
            return OverlayShowing{program.value_or(name), std::strtoll(name.c_str(), nullptr, 10),
                                  seen->first, seen->second.layer, seen->second.placed};
        }
    }
    return std::nullopt;
}

}  // namespace varnel::platform
