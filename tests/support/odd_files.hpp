#pragma once

// What a home can hold where another program's file should be, and what every reader of such a
// file says about it after the file's shown path ("~/.codex/config.toml is not a regular file").
// A reader that opened a FIFO the old way would wait for a writer for ever, and one that read a
// link to /dev/zero would grow without end: the tests that use these cases hang or run out of
// memory on such a reader.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::testing {

enum class OddFile { fifo, link_to_dev_zero, folder, too_large };

struct OddFileCase {
    const char* name;
    OddFile kind;
    const char* says;  // the message's text after the shown path
};

inline const std::vector<OddFileCase>& odd_file_cases() {
    static const std::vector<OddFileCase> cases = {
        {"a FIFO", OddFile::fifo, " is not a regular file"},
        {"a link to /dev/zero", OddFile::link_to_dev_zero, " is not a regular file"},
        {"a folder", OddFile::folder, " is a folder, not a file"},
        {"a file of 16 MiB and one byte", OddFile::too_large, " is larger than 16 MiB"},
    };
    return cases;
}

// Puts the odd file at `path` in place of whatever was there, its folder made when missing.
inline void lay_out_odd_file(const std::filesystem::path& path, OddFile kind) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(path, ignored);
    fs::create_directories(path.parent_path());
    switch (kind) {
        case OddFile::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case OddFile::link_to_dev_zero:
            fs::create_symlink("/dev/zero", path);
            break;
        case OddFile::folder:
            fs::create_directories(path);
            break;
        case OddFile::too_large: {
            // Sparse: no 16 MiB of disk for it.
            { std::ofstream touch(path); }
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(16 * 1024 * 1024 + 1)), 0) << path;
            break;
        }
    }
}

// The path as the program's messages show it: under HOME as "~/...".
inline std::string shown_under_home(const std::filesystem::path& home, const std::filesystem::path& path) {
    return "~/" + path.lexically_relative(home).string();
}

}  // namespace varnel::testing
