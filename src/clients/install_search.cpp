/*
 * Looks for one client's program in a set order of places and returns the first path that
 * qualifies. The two detect functions pair a client's pattern with roots read afresh from the
 * environment, and find_installed_client walks desktop entries, opt folders, AppImages and PATH
 * names with them, stopping at the first hit. Programs from desktop entries and opt folders must
 * also pass is_desktop_codex_exe; AppImage and PATH hits are returned without that test. Nothing
 * is kept between calls. The file system queries take an error_code, so a place that cannot be
 * examined looks the same as one that is absent.
 */
#include "clients/install_search.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/known_folders.hpp"
#include "util/desktop_entry.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::clients {
namespace {

// Depth 0 is the starting folder, so /opt/Claude/a/b/c/d is still listed and a folder below d is
// not. The limit also ends a walk caught in a loop of symbolic links, because is_folder follows
// links.
constexpr int max_search_depth = 4;

// Follows symbolic links: a link to a regular file counts, a dangling one does not.
bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// Keeps absolute folders in their order and drops the rest: "/usr/bin::bin:/opt/x" gives /usr/bin
// and /opt/x. An empty segment is not absolute, so it does not come to mean the current folder. A
// null value, as getenv gives for an unset variable, yields an empty list.
std::vector<std::filesystem::path> split_dirs(const char* value) {
    std::vector<std::filesystem::path> dirs;
    if (value == nullptr) return dirs;
    std::string_view text = value;
    std::size_t start = 0;
    // The last segment sets start to size + 1, which ends the loop; for "/a", end is 2 and start
    // becomes 3.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string_view::npos) end = text.size();
        std::filesystem::path dir(text.substr(start, end - start));
        if (dir.is_absolute()) dirs.push_back(dir);
        start = end + 1;
    }
    return dirs;
}

bool name_matches(const std::string& name, const std::vector<std::string>& names) {
    for (const std::string& candidate : names) {
        if (util::equals_ignore_ascii_case(name, candidate)) return true;
    }
    return false;
}

// The comparison is byte for byte, so the caller lowers the name first and the prefixes must be
// lower case already. rfind from position 0 tests the start alone, without scanning the rest.
bool starts_with_any(const std::string& lower_name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes) {
        if (lower_name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The folder's entries in listing order; empty when it cannot be listed.
std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return entries;
    // increment(error) reports a failure midway where ++ would throw; the entries gathered before
    // it are still returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        entries.push_back(*it);
    }
    return entries;
}

// The first word of an Exec value, with the desktop entry quoting undone.
std::string exec_program(std::string_view exec) {
    exec = util::trim(exec);
    std::string word;
    if (!exec.empty() && exec.front() == '"') {
        // A quoted program may hold spaces: "/opt/My App/run" %U gives /opt/My App/run. A
        // backslash makes the next character literal, so an escaped quote does not end the word.
        for (std::size_t i = 1; i < exec.size(); ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (exec[i] == '"') {
                return word;
            } else {
                word += exec[i];
            }
        }
        return word;
    }
    // With no blank in the value, end is npos and substr takes the whole of it.
    std::size_t end = exec.find_first_of(" \t");
    return std::string(exec.substr(0, end));
}

std::optional<std::filesystem::path> on_path(const std::string& name,
                                             const std::vector<std::filesystem::path>& path_dirs) {
    for (const std::filesystem::path& dir : path_dirs) {
        std::filesystem::path candidate = dir / name;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

InstallSearchRoots install_search_roots() {
    InstallSearchRoots roots;
    if (std::optional<std::filesystem::path> data = platform::data_home()) roots.data_dirs.push_back(*data);
    const char* shared = std::getenv("XDG_DATA_DIRS");
    // An empty XDG_DATA_DIRS is treated like an unset one. These folders go after the user's own
    // data folder, so a user's desktop entry is found before a system-wide one.
    std::vector<std::filesystem::path> system_dirs =
        split_dirs(shared != nullptr && *shared != '\0' ? shared : "/usr/local/share:/usr/share");
    roots.data_dirs.insert(roots.data_dirs.end(), system_dirs.begin(), system_dirs.end());
    if (std::optional<std::filesystem::path> home = platform::home_dir()) {
        roots.applications_dir = *home / "Applications";
    }
    roots.path_dirs = split_dirs(std::getenv("PATH"));
    return roots;
}

std::optional<std::filesystem::path> find_exe_recursive(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& names, int depth) {
    if (depth > max_search_depth) return std::nullopt;
    for (const std::filesystem::directory_entry& entry : list_folder(folder)) {
        const std::string name = entry.path().filename().string();
        if (is_file(entry.path())) {
            // The name is tested for valid UTF-8 before it is compared, since file names on Linux
            // are arbitrary bytes. A folder whose name matches is not a hit; it falls to the next
            // branch and is searched.
            if (util::is_valid_utf8(name) && name_matches(name, names)) return entry.path();
        } else if (is_folder(entry.path())) {
            if (auto found = find_exe_recursive(entry.path(), names, depth + 1)) return found;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> desktop_entry_program(
    const std::filesystem::path& entry, const std::vector<std::filesystem::path>& path_dirs) {
    const std::optional<util::DesktopEntryValues> values = util::read_desktop_entry(entry);
    if (!values) return std::nullopt;
    for (const auto& [key, value] : *values) {
        // The first Exec decides the result, found or not; a later one is not tried.
        if (key != "Exec") continue;
        const std::string program = exec_program(value);
        if (program.empty()) return std::nullopt;
        std::filesystem::path path(program);
        if (path.is_absolute())
            return is_file(path) ? std::optional<std::filesystem::path>(path) : std::nullopt;
        // A relative path with a slash is not a PATH name, and there is no folder here to resolve
        // it against.
        if (program.find('/') != std::string::npos) return std::nullopt;
        return on_path(program, path_dirs);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_installed_client(const InstallPattern& pattern,
                                                           const InstallSearchRoots& roots) {
    for (const std::filesystem::path& data : roots.data_dirs) {
        for (const auto& entry : list_folder(data / "applications")) {
            const std::string name = util::ascii_lower(entry.path().filename().string());
            // The prefix is tested on the lowered name but the extension as written:
            // Claude-Desktop.desktop passes, claude-desktop.DESKTOP does not.
            if (entry.path().extension() != ".desktop" ||
                !starts_with_any(name, pattern.desktop_entry_prefixes)) {
                continue;
            }
            std::optional<std::filesystem::path> program =
                desktop_entry_program(entry.path(), roots.path_dirs);
            // An entry whose program is gone, or is the command-line tool, does not end the
            // search; the next entry is tried.
            if (program && is_desktop_codex_exe(*program)) return program;
        }
    }
    for (const std::string& folder : pattern.opt_folders) {
        const std::filesystem::path dir = roots.opt_dir / folder;
        if (!is_folder(dir)) continue;
        auto found = find_exe_recursive(dir, pattern.executable_names);
        if (found && is_desktop_codex_exe(*found)) return found;
    }
    if (roots.applications_dir) {
        for (const auto& entry : list_folder(*roots.applications_dir)) {
            const std::string name = util::ascii_lower(entry.path().filename().string());
            // The suffix ".appimage" has 9 characters. The size test comes first so that
            // name.size() - 9 cannot wrap around, and it asks for at least one character before
            // the suffix. Matching uses the lowered name, but the returned path keeps its own
            // case.
            if (is_file(entry.path()) && starts_with_any(name, pattern.appimage_prefixes) &&
                name.size() > 9 && name.compare(name.size() - 9, 9, ".appimage") == 0) {
                return entry.path();
            }
        }
    }
    // The order of the names outranks the order of the folders: the first name is looked up in the
    // whole PATH before the second is tried.
    for (const std::string& name : pattern.path_names) {
        if (auto found = on_path(name, roots.path_dirs)) return found;
    }
    return std::nullopt;
}

// Compares whole path components in lower case, so /x/OpenAI/Codex/bin/codex is refused while
// /opt/OpenAI Codex/codex passes, "openai codex" being a single component.
bool is_desktop_codex_exe(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const std::filesystem::path& part : path) parts.push_back(util::ascii_lower(part.string()));
    // The bound keeps parts[i + 2] in range. For the two-part npm test it also means that some
    // component must follow @openai/codex.
    for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
        if (parts[i] == "openai" && parts[i + 1] == "codex" && parts[i + 2] == "bin") return false;
        if (parts[i] == "@openai" && parts[i + 1] == "codex") return false;
    }
    return true;
}

// Opt folders and PATH names are joined to a path as spelled here, so on a case-sensitive file
// system their case matters, unlike that of the executable names.
InstallPattern codex_desktop_install_pattern() {
    InstallPattern pattern;
    pattern.desktop_entry_prefixes = {"chatgpt", "openai-chatgpt", "codex-desktop", "openai-codex"};
    pattern.executable_names = {"chatgpt", "ChatGPT", "codex-desktop", "OpenAI Codex"};
    pattern.opt_folders = {"ChatGPT", "OpenAI ChatGPT", "OpenAI Codex", "codex-desktop"};
    pattern.appimage_prefixes = {"chatgpt", "codex-desktop", "openai-codex"};
    pattern.path_names = {"chatgpt", "codex-desktop"};
    return pattern;
}

InstallPattern claude_desktop_install_pattern() {
    InstallPattern pattern;
    // `claude` on PATH is the command-line agent, not the desktop client.
    pattern.desktop_entry_prefixes = {"claude-desktop", "claude.desktop", "com.anthropic.claude"};
    pattern.executable_names = {"claude-desktop", "Claude"};
    pattern.opt_folders = {"Claude", "claude-desktop"};
    pattern.appimage_prefixes = {"claude"};
    pattern.path_names = {"claude-desktop"};
    return pattern;
}

std::optional<std::filesystem::path> detect_codex_desktop_install() {
    return find_installed_client(codex_desktop_install_pattern(), install_search_roots());
}

std::optional<std::filesystem::path> detect_claude_desktop_install() {
    return find_installed_client(claude_desktop_install_pattern(), install_search_roots());
}

}  // namespace varnel::clients
