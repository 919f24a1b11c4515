/*
 * Finds where each desktop client is installed and which version each install has, then writes
 * both findings as JSON. Two paths share client_installs: detect_desktop_versions asks for the
 * version of each install and keeps the highest if it beats the running one, while
 * find_duplicate_installs only lists the places. A version comes from a chain of sources tried in
 * turn by installed_version, and a source that cannot be read counts as one that knows nothing.
 * Nothing is written to disk, and no state is kept between calls.
 */
#include "model_sync/desktop_versions.hpp"

#include <charconv>
#include <sstream>
#include <system_error>

#include "clients/answering_client_files.hpp"
#include "clients/client_table.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "util/desktop_entry.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::model_sync {
namespace {

namespace fs = std::filesystem;

// Components past the eighth are ignored, so two versions that differ only there compare as equal.
constexpr std::size_t compared_components = 8;
// dpkg's record of every installed package: a few MiB on a large system.
constexpr std::uintmax_t max_dpkg_status_bytes = 64 * 1024 * 1024;
constexpr const char* desktop_version_keys[] = {"X-AppImage-Version", "X-AppVersion",
                                                "X-Application-Version"};
constexpr const char* no_duplicate = "no duplicate install detected";
constexpr const char* duplicate_kept =
    "Configuration was kept because another installed version still uses it.";

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Resolving needs the path to exist. When it fails the path comes back as given, so a comparison
// then rests on its spelling alone.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    return error ? path : resolved;
}

// An unreadable or missing folder gives an empty list, and an error midway keeps the entries read
// so far. The order is whatever the file system yields, so callers that take the first match do
// not get a sorted choice.
std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        entries.push_back(it->path());
    }
    return entries;
}

// Returns at least one part: empty text gives one empty part, and "1..2" gives "1", "" and "2".
// Empty parts are kept so that is_dotted_version can refuse them.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Reads the whole component or nothing: "+5" is 5, while "10b", an empty part or a number too
// large for 64 bits is 0.
std::uint64_t component_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// The name must be longer than the suffix, so a file called just ".appimage" does not match.
bool has_suffix_ignoring_case(const std::string& name, std::string_view suffix) {
    return name.size() > suffix.size() &&
           util::equals_ignore_ascii_case(std::string_view(name).substr(name.size() - suffix.size()), suffix);
}

bool is_appimage(const fs::path& path) {
    return has_suffix_ignoring_case(path.filename().string(), ".appimage");
}

// "Claude-0.14.10-x86_64.AppImage", "claude_desktop_v1.2.3.AppImage": the first dotted version
// among the name's dash- or underscore-separated words.
std::optional<std::string> appimage_name_version(const fs::path& path) {
    // The suffix is cut off by length alone, so the path must already have passed is_appimage; a
    // shorter name would make the subtraction wrap around.
    std::string stem = path.filename().string();
    stem.resize(stem.size() - std::string_view(".appimage").size());
    for (char& c : stem) {
        if (c == '_') c = '-';
    }
    // "Claude-0.14.10-x86_64.AppImage" becomes the words Claude, 0.14.10, x86 and 64, and only the
    // second has the three numeric parts is_dotted_version asks for. A leading v is dropped first,
    // as that check accepts digits only.
    for (std::string word : split(stem, '-')) {
        if (!word.empty() && (word.front() == 'v' || word.front() == 'V')) word.erase(0, 1);
        if (is_dotted_version(word)) return word;
    }
    return std::nullopt;
}

std::optional<std::string> desktop_entry_version(const fs::path& entry) {
    const std::optional<util::DesktopEntryValues> values = util::read_desktop_entry(entry);
    if (!values) return std::nullopt;
    // The outer loop runs over the entry's values, so the first matching value there wins, not the
    // first name in desktop_version_keys.
    for (const auto& [key, value] : *values) {
        for (const char* wanted : desktop_version_keys) {
            if (key == wanted && !value.empty()) return value;
        }
    }
    return std::nullopt;
}

// The version key of a desktop entry of the client that starts this very program.
std::optional<std::string> entry_version_for(const fs::path& exe, const clients::InstallPattern& pattern,
                                             const clients::InstallSearchRoots& roots) {
    // Both sides are resolved before they are compared, so an entry that starts the program
    // through a link still matches.
    const fs::path wanted = canonical_or_same(exe);
    for (const fs::path& data : roots.data_dirs) {
        for (const fs::path& entry : list_folder(data / "applications")) {
            // Only the file name is lowered, so a prefix has to be lower case itself to match.
            const std::string name = util::ascii_lower(entry.filename().string());
            bool matches = false;
            for (const std::string& prefix : pattern.desktop_entry_prefixes)
                matches |= name.rfind(prefix, 0) == 0;
            if (!matches || entry.extension() != ".desktop") continue;
            std::optional<fs::path> program = clients::desktop_entry_program(entry, roots.path_dirs);
            if (!program || canonical_or_same(*program) != wanted) continue;
            // A matching entry without a version does not end the search; a later entry or data
            // folder may still have one.
            if (std::optional<std::string> version = desktop_entry_version(entry)) return version;
        }
    }
    return std::nullopt;
}

// The `version` of the application's package.json beside its executable (Electron builds keep it
// in resources/app when the app is not packed).
std::optional<std::string> package_json_version(const fs::path& exe) {
    // The link is resolved first because package.json lies beside the real executable, not beside
    // a link to it on PATH.
    const fs::path folder = canonical_or_same(exe).parent_path();
    for (const fs::path& file : {folder / "package.json", folder / "resources" / "app" / "package.json"}) {
        base::Result<std::optional<nlohmann::json>> value = clients::read_optional_json_file(file);
        if (!value || !value->has_value() || !(*value)->is_object()) continue;
        auto version = (*value)->find("version");
        if (version != (*value)->end() && version->is_string() && !version->get<std::string>().empty()) {
            return version->get<std::string>();
        }
    }
    return std::nullopt;
}

// The version dpkg records for the package that installed the program.
std::optional<std::string> dpkg_version(const fs::path& exe, const VersionSources& sources) {
    // The lists are searched for the resolved path and for the path as given, since a package may
    // record either the real file or the link it installs.
    const std::string wanted = canonical_or_same(exe).string();
    std::string package;
    for (const fs::path& list : list_folder(sources.dpkg_info_dir)) {
        if (list.extension() != ".list") continue;
        base::Result<std::string> text = util::read_file(list);
        if (!text) continue;
        std::istringstream in(*text);
        std::string line;
        // The test on package stops reading this list at the first hit, and the check after the
        // loop then skips the remaining lists.
        while (package.empty() && std::getline(in, line)) {
            if (line == wanted || line == exe.string()) package = list.stem().string();
        }
        if (!package.empty()) break;
    }
    if (package.empty()) return std::nullopt;
    package = package.substr(0, package.find(':'));  // "name:amd64" lists of multi-arch packages
    base::Result<std::string> text = util::read_file(sources.dpkg_status, max_dpkg_status_bytes);
    if (!text) return std::nullopt;
    std::istringstream status(*text);
    std::string line;
    // Records in the status file are separated by empty lines, so the flag makes sure the Version
    // line belongs to the wanted package. The Package line must match in full: "foo" does not pick
    // up the record of "foo-data".
    bool in_package = false;
    while (std::getline(status, line)) {
        if (line.empty()) in_package = false;
        if (line == "Package: " + package) in_package = true;
        if (in_package && line.rfind("Version: ", 0) == 0) return line.substr(9);
    }
    return std::nullopt;
}

std::optional<std::string> codex_home_version(const fs::path& codex_home) {
    // A home that does not answer tells no version: not waited for.
    if (clients::first_file_not_answering({codex_home / "version.json"})) return std::nullopt;
    base::Result<std::optional<nlohmann::json>> value =
        clients::read_optional_json_file(codex_home / "version.json");
    if (!value || !value->has_value() || !(*value)->is_object()) return std::nullopt;
    // The first of the three members that is a string decides, in this order.
    for (const char* member : {"version", "latest", "tag"}) {
        auto found = (*value)->find(member);
        if (found != (*value)->end() && found->is_string()) return found->get<std::string>();
    }
    return std::nullopt;
}

// Every place the client is installed, in the install search's order: /opt folders, AppImages
// in ~/Applications, then programs on PATH that do not lead into one of those.
std::vector<fs::path> client_installs(const clients::InstallPattern& pattern,
                                      const clients::InstallSearchRoots& roots) {
    // The order matters to both users of the list: find_duplicate_installs treats the first place
    // as the one to keep, and the PATH search can leave out only what was listed before it.
    std::vector<fs::path> installs;
    for (const std::string& folder : pattern.opt_folders) {
        if (is_folder(roots.opt_dir / folder)) installs.push_back(roots.opt_dir / folder);
    }
    if (roots.applications_dir) {
        for (const fs::path& entry : list_folder(*roots.applications_dir)) {
            const std::string name = util::ascii_lower(entry.filename().string());
            bool matches = false;
            for (const std::string& prefix : pattern.appimage_prefixes) matches |= name.rfind(prefix, 0) == 0;
            if (matches && is_appimage(entry) && !is_folder(entry)) installs.push_back(entry);
        }
    }
    for (const std::string& name : pattern.path_names) {
        for (const fs::path& dir : roots.path_dirs) {
            const fs::path program = dir / name;
            // A directory without the program is passed over, and so is a folder of that name; the
            // search then goes on along PATH.
            if (!path_exists(program) || is_folder(program)) continue;
            const fs::path target = canonical_or_same(program);
            bool inside_listed = false;
            for (const fs::path& listed : installs) {
                const fs::path base = canonical_or_same(listed);
                // Paths are compared component by component, so /opt/app/bin/run lies inside
                // /opt/app but /opt/app-beta/run does not. Programs found earlier on PATH are in
                // the list too, so a second name that resolves to the same file is dropped as
                // well.
                auto mismatch = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
                inside_listed |= mismatch.first == base.end();
            }
            if (!inside_listed) installs.push_back(program);
            break;  // the first on PATH is the one that runs
        }
    }
    return installs;
}

// An install is either a folder, whose executable has to be found first, or the program file
// itself. A folder without a known executable has no version.
std::optional<std::string> install_version(const fs::path& install, const clients::InstallPattern& pattern,
                                           const VersionSources& sources) {
    if (!is_folder(install)) return installed_version(install, pattern, sources);
    std::optional<fs::path> exe = clients::find_exe_recursive(install, pattern.executable_names);
    if (!exe) return std::nullopt;
    return installed_version(*exe, pattern, sources);
}

DesktopVersionInfo detect_one(std::string client_id, std::string name, const clients::InstallPattern& pattern,
                              const VersionSources& sources) {
    DesktopVersionInfo info{std::move(client_id), std::move(name), {}, {}, {}};
    info.path = clients::find_installed_client(pattern, sources.roots);
    if (info.path) info.current = installed_version(*info.path, pattern, sources);
    for (const fs::path& install : client_installs(pattern, sources.roots)) {
        std::optional<std::string> version = install_version(install, pattern, sources);
        if (version && (!info.latest || compare_dotted_versions(*info.latest, *version) <= 0))
            info.latest = version;
    }
    // Nothing asks what versions are available, so the installs found are all there is to compare:
    // only a newer one installed beside the running one is worth telling. The highest install being
    // the running one says nothing about whether it is the newest there is.
    if (info.latest && (!info.current || compare_dotted_versions(*info.latest, *info.current) <= 0))
        info.latest.reset();
    return info;
}

}  // namespace

// Fills in only the search roots and the Codex home; the dpkg paths keep the values VersionSources
// starts with.
VersionSources version_sources() {
    VersionSources sources;
    sources.roots = clients::install_search_roots();
    sources.codex_home = clients::codex_home_paths().home;
    return sources;
}

// Returns -1, 0 or 1. Components are compared as numbers, so 1.10.0 is above 1.9.0, and absent
// ones count as 0, so 1.2 equals 1.2.0. A component that is not a plain number also counts as 0.
int compare_dotted_versions(std::string_view a, std::string_view b) {
    const std::vector<std::string> left = split(a, '.');
    const std::vector<std::string> right = split(b, '.');
    for (std::size_t i = 0; i < compared_components; ++i) {
        const std::uint64_t x = i < left.size() ? component_value(left[i]) : 0;
        const std::uint64_t y = i < right.size() ? component_value(right[i]) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Needs at least three parts made of digits only: "1.2.3" passes, "1.2", "1..3" and "v1.2.3" do
// not. The minimum of three keeps shorter numbers in a file name from being taken for a version.
bool is_dotted_version(std::string_view text) {
    const std::vector<std::string> parts = split(text, '.');
    if (parts.size() < 3) return false;
    for (const std::string& part : parts) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return false;
    }
    return true;
}

// The sources run from the one tied most closely to this file to the widest search. An AppImage
// whose name tells no version goes on to the others, and dpkg comes last because it may read many
// package lists.
std::optional<std::string> installed_version(const fs::path& exe, const clients::InstallPattern& pattern,
                                             const VersionSources& sources) {
    if (is_appimage(exe)) {
        if (std::optional<std::string> version = appimage_name_version(exe)) return version;
    }
    if (std::optional<std::string> version = entry_version_for(exe, pattern, sources.roots)) return version;
    if (std::optional<std::string> version = package_json_version(exe)) return version;
    return dpkg_version(exe, sources);
}

std::vector<DesktopVersionInfo> detect_desktop_versions(const VersionSources& sources) {
    std::vector<DesktopVersionInfo> versions;
    for (const clients::ClientRow& row : clients::client_table()) {
        if (row.install_pattern == nullptr) continue;
        // The comparison inside detect_one is finished before the Codex home is asked, so a
        // current version taken from there is reported without a latest one.
        DesktopVersionInfo info =
            detect_one(std::string(row.id), std::string(row.name), row.install_pattern(), sources);
        // Codex keeps its version in its home as well.
        if (row.id == client_id::codex_desktop && !info.current)
            info.current = codex_home_version(sources.codex_home);
        versions.push_back(std::move(info));
    }
    return versions;
}

// The path, current and latest members are left out when unknown rather than written as null;
// installed and updateAvailable are present in each record.
nlohmann::ordered_json write_desktop_versions(const std::vector<DesktopVersionInfo>& versions) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DesktopVersionInfo& info : versions) {
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["clientId"] = info.client_id;
        record["name"] = info.name;
        record["installed"] = info.path.has_value();
        if (info.path) record["path"] = clients::path_text(*info.path);
        if (info.current) record["current"] = *info.current;
        if (info.latest) record["latest"] = *info.latest;
        // Compared again here, so the answer holds for whatever records are passed in, not just
        // those detect_one has already filtered.
        record["updateAvailable"] =
            info.current && info.latest && compare_dotted_versions(*info.latest, *info.current) == 1;
        list.push_back(std::move(record));
    }
    return list;
}

// For each client the first install counts as the one in use and each later one as removable:
// three places give three installs and two removable. The report only names them; nothing is
// deleted. Clients without an install pattern, or with no install found, get no entry of their
// own.
DuplicateInstallReport find_duplicate_installs(const VersionSources& sources) {
    DuplicateInstallReport report;
    for (const clients::ClientRow& row : clients::client_table()) {
        if (row.install_pattern == nullptr) continue;
        const std::vector<fs::path> installs = client_installs(row.install_pattern(), sources.roots);
        ClientInstalls found{std::string(row.id), {}};
        for (std::size_t i = 0; i < installs.size(); ++i) {
            report.installs.push_back(clients::path_text(installs[i]));
            found.installs.push_back(clients::path_text(installs[i]));
            if (i > 0) report.removable.push_back(clients::path_text(installs[i]));
        }
        if (!found.installs.empty()) report.clients.push_back(std::move(found));
    }
    return report;
}

// The flag and the message both follow from the removable list, so they cannot contradict each
// other. The flat installs list mixes the clients, and the clients member tells which place
// belongs to which.
nlohmann::ordered_json write_duplicate_report(const DuplicateInstallReport& report) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["duplicateUserInstall"] = !report.removable.empty();
    answer["installs"] = report.installs;
    answer["removable"] = report.removable;
    answer["message"] = report.removable.empty() ? no_duplicate : duplicate_kept;
    nlohmann::ordered_json clients = nlohmann::ordered_json::array();
    for (const ClientInstalls& client : report.clients) {
        clients.push_back({{"clientId", client.client_id}, {"installs", client.installs}});
    }
    answer["clients"] = std::move(clients);
    return answer;
}

}  // namespace varnel::model_sync
