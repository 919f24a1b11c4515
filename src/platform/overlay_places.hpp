#pragma once

// Where the folders an overlay mount is made of really are: each layer placed by the device and
// inode number of every folder on its way down from "/", looked up as the process that lists the
// mount sees them (its root, links resolved there), never by comparing the option text. A layer
// that cannot be placed (named relative to the folder it was mounted from, on a file system that
// does not answer) may be any folder, and so may show anything.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mount_table.hpp"

namespace varnel::platform {

struct FolderId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderId&) const = default;
};

// The folders from "/" down to `folder` (itself last) as this process sees them, links on the way
// followed; none when it cannot be placed.
std::vector<FolderId> folder_way(const std::filesystem::path& folder);

// The first layer of the overlay `mount` (listed in the table of the process whose folder of /proc
// is `process`) that may show what is in one of `places` (each a folder_way): it is such a place,
// lies inside one or holds one, or cannot be placed. An absolute layer is looked for from the
// process's root (links in it resolved there, but no link of /proc), then from this process's; one
// that neither finds was named through a link or a mount since gone and cannot be placed, unless
// the overlay is the root of the process's namespace (a container's, made of folders outside it).
// A relative one is placed from the folder the process works in when `guess_relative`, and is
// unplaceable otherwise. None for a mount of another type.
std::optional<std::string> overlay_layer_showing(const MountEntry& mount,
                                                 const std::filesystem::path& process,
                                                 const std::vector<std::vector<FolderId>>& places,
                                                 bool guess_relative);

struct OverlayShowing {
    std::string program;  // a process that sees the overlay (this one among them)
    std::int64_t pid = 0;
    std::string mount_point;  // as that process sees it
    std::string layer;        // as the mount's options name it
    bool placed = true;       // false: the layer cannot be placed, so it may be any folder
};

// An overlay mounted where one of this user's processes (this one among them) sees it, each mount
// namespace read once, that may show what is in one of `places` (see overlay_layer_showing, its
// relative layers placed from the folder each process works in); none when there is none.
// `proc_root` is "/proc" except in tests.
std::optional<OverlayShowing> find_overlay_showing(const std::vector<std::filesystem::path>& places,
                                                   const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::platform
