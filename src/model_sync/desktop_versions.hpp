#pragma once

// Which versions of the desktop clients are installed, and where one client is installed more
// than once. Linux installs keep their version in the desktop entry (X-AppImage-Version and
// similar keys), in an AppImage's file name, in the package manager's record (dpkg) and in the
// application's own package.json beside its executable; all of these are read, nothing is
// written, and every failed lookup counts as unknown.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/install_search.hpp"

namespace varnel::model_sync {

// Where versions are looked up besides the install search's own places; tests lay them out.
struct VersionSources {
    clients::InstallSearchRoots roots;
    std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
    std::filesystem::path dpkg_status = "/var/lib/dpkg/status";
    std::filesystem::path codex_home;
};

VersionSources version_sources();

// -1, 0 or 1; up to eight dot-separated unsigned numbers, anything unreadable counting as 0.
int compare_dotted_versions(std::string_view a, std::string_view b);

// A version of at least three numeric parts ("1.2.3", "0.9.1.4"), else none.
bool is_dotted_version(std::string_view text);

// The installed version of the client whose executable is `exe`.
std::optional<std::string> installed_version(const std::filesystem::path& exe,
                                             const clients::InstallPattern& pattern,
                                             const VersionSources& sources);

struct DesktopVersionInfo {
    std::string client_id;
    std::string name;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> current;
    // A newer version among the client's other installs; none when no install is newer than the
    // running one or either version is unknown. No source of released versions is consulted.
    std::optional<std::string> latest;
};

// Claude Desktop, then the Codex desktop client.
std::vector<DesktopVersionInfo> detect_desktop_versions(const VersionSources& sources);
nlohmann::ordered_json write_desktop_versions(const std::vector<DesktopVersionInfo>& versions);

struct ClientInstalls {
    std::string client_id;
    std::vector<std::string> installs;
};

struct DuplicateInstallReport {
    std::vector<std::string> installs;
    std::vector<std::string> removable;
    // Each client found at all, with its own install folders in search order, so the page can
    // name the two places of the one client it speaks of.
    std::vector<ClientInstalls> clients;
};

// Install folders (an /opt folder, an AppImage, a program on PATH that is not a link into one of
// those) of each client, in search order; a client found in two or more places has every place
// but the first listed as removable. Nothing is deleted.
DuplicateInstallReport find_duplicate_installs(const VersionSources& sources);
nlohmann::ordered_json write_duplicate_report(const DuplicateInstallReport& report);

}  // namespace varnel::model_sync
