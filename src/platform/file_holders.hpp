#pragma once

// Which processes of the user's own hold a file open, as the links under /proc/<pid>/fd say. The
// files themselves are never opened.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::platform {

// What to look for, each matched by its real path (every link resolved), which is how the kernel
// names a descriptor's file: a file reached through a link into another folder still matches, on
// either side. Any regular file below one of `folders` matches too, without the folder being listed.
struct WatchedFiles {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
};

struct FileHolder {
    std::string program;  // the process's command name
    std::int64_t pid = 0;
    // The file held, as the caller named it: one of `files`, or a folder of `folders` joined with
    // the held file's place below it.
    std::filesystem::path file;
};

// The processes with the same user id as this one (this process left out) that hold one of the
// watched files open, by process id, each with the first such file found. A watched path that does
// not exist matches nothing; a process that ends while being looked at, or whose folders cannot
// be read, is skipped. `proc_root` is "/proc" except in tests.
std::vector<FileHolder> find_file_holders(const WatchedFiles& watched,
                                          const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::platform
