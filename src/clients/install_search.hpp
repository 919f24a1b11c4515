#pragma once

// Finding the installed desktop clients on Linux, where users install them as: a desktop entry
// (in the XDG data folders' `applications`) whose Exec names the program, a folder under /opt,
// an AppImage in ~/Applications, or an executable on PATH. Everything here only reads, and every
// failed lookup or listing counts as not found.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnel::clients {

// Where the search looks; from the environment by default, given by tests.
struct InstallSearchRoots {
    std::vector<std::filesystem::path> data_dirs;  // $XDG_DATA_HOME, then $XDG_DATA_DIRS
    std::filesystem::path opt_dir = "/opt";
    std::optional<std::filesystem::path> applications_dir;  // ~/Applications
    std::vector<std::filesystem::path> path_dirs;           // $PATH
};

InstallSearchRoots install_search_roots();

// What identifies one client's installs.
struct InstallPattern {
    std::vector<std::string> desktop_entry_prefixes;  // desktop file names, lower case
    std::vector<std::string> executable_names;        // compared ignoring ASCII case
    std::vector<std::string> opt_folders;
    std::vector<std::string> appimage_prefixes;  // lower case
    std::vector<std::string> path_names;
};

// The first file named one of `names` (ASCII case ignored) in the folder or up to four levels
// below it, depth first in listing order.
std::optional<std::filesystem::path> find_exe_recursive(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& names, int depth = 0);

// The program a desktop entry's Exec starts: its first word, unquoted, resolved on `path_dirs`
// when it is not absolute; none when the entry has no Exec or the program does not exist.
std::optional<std::filesystem::path> desktop_entry_program(
    const std::filesystem::path& entry, const std::vector<std::filesystem::path>& path_dirs);

// Desktop entries, then /opt, then AppImages, then PATH.
std::optional<std::filesystem::path> find_installed_client(const InstallPattern& pattern,
                                                           const InstallSearchRoots& roots);

// The Codex command-line tool (a `codex` below openai/codex/bin, or the npm package) is not the
// desktop client.
bool is_desktop_codex_exe(const std::filesystem::path& path);

InstallPattern codex_desktop_install_pattern();
InstallPattern claude_desktop_install_pattern();

std::optional<std::filesystem::path> detect_codex_desktop_install();
std::optional<std::filesystem::path> detect_claude_desktop_install();

}  // namespace varnel::clients
