#pragma once

// A walk through a folder and the folders below it that never waits on another file system: a link
// is never followed, and a folder where another file system is mounted is never entered nor asked
// anything (the mounts are read from /proc/self/mountinfo), unless that file system is the walked
// folder's own (a bind mount of it). What a hung network or FUSE mount holds is named, not walked.

#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnel::platform {

struct FolderEntry {
    std::string name;
    // DT_REG, DT_DIR, DT_LNK, …: the listing's type, or the entry's own (not following a link)
    // where the listing gives none.
    unsigned char type = DT_UNKNOWN;
    ino_t inode = 0;  // as the listing gives it
};

// One folder as the walk lists it: the walk reads no entry itself but a typeless one.
struct ListedFolder {
    const std::filesystem::path& path;
    int fd;        // open for reading until the visit returns
    dev_t device;  // the folder's own
    // Whether the listing's inode numbers are the entries' own: its "." entry gives the folder's
    // own number (some stacked file systems number their listings otherwise).
    bool listed_numbers_hold;
    const std::vector<FolderEntry>& entries;
};

enum class UnwalkedReason { other_file_system, link, too_deep, not_answering };

struct UnwalkedFolder {
    std::filesystem::path path;
    UnwalkedReason reason;
};

// Folder trees deeper than this are no Codex home's.
inline constexpr int deepest_walked_folder = 32;

// Visits `root` (a link there followed: it is the caller's own name) and every folder below it,
// each folder once across the walks that share `visited`, parents before their folders. Returns
// what it did not enter: folders where another file system is mounted, links whose names
// `is_named_link` picks out (a link to a folder cannot be told from another without following it),
// and folders deeper than deepest_walked_folder. A root that cannot be opened is no folder walked;
// one whose file system does not answer within file_system_answer_bound is returned as not answering.
std::vector<UnwalkedFolder> walk_folder_tree(
    const std::filesystem::path& root, std::set<std::pair<dev_t, ino_t>>& visited,
    const std::function<void(const ListedFolder&)>& visit,
    const std::function<bool(const std::string&)>& is_named_link = {});

// Where file systems other than a folder's own are mounted below it, read once from
// /proc/self/mountinfo, asking neither.
class MountsBelowFolder {
public:
    explicit MountsBelowFolder(const std::filesystem::path& root);

    // The first folder on the way down to `root / relative` (that place included) where another file
    // system is mounted; none when the way stays on the root's own (or no mount could be read).
    std::optional<std::filesystem::path> first_on_the_way(const std::filesystem::path& relative) const;

private:
    std::filesystem::path root_;
    std::string place_;                      // the root's place as the mount table names it
    std::vector<std::string> mount_points_;  // below the root, of another file system
};

}  // namespace varnel::platform
