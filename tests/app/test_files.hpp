#pragma once

// Whole-file helpers for the start-up and updater tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace varnel::app::test_files {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the missing parent folders, then writes the whole file.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << text;
}

inline std::filesystem::perms permissions_of(const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

}  // namespace varnel::app::test_files
