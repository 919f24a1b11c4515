#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace varnel::codex_sync {

// Whether the file's metadata can be read (links followed): the test of "exists" every history
// operation uses.
inline bool has_metadata(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Whether a symbolic link is at the path itself.
inline bool is_link(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace varnel::codex_sync
