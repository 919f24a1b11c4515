/*
 * Writes a finished scan out as JSON, finds the folders a scan looks in, and decides whether an id
 * can be used as a file name. The writer copies the scan without judging it, and the two folder
 * lookups report failure as none, never as an error.
 */
#include "purify/findings.hpp"

#include <system_error>

#include "clients/claude_paths.hpp"
#include "platform/known_folders.hpp"
#include "purify/cc_switch_names.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {

nlohmann::ordered_json write_purify_scan(const PurifyScan& scan) {
    // Ordered JSON keeps members in insertion order, so the order of the assignments below is the
    // order in the output.
    nlohmann::ordered_json findings = nlohmann::ordered_json::array();
    for (const PurifyFinding& finding : scan.findings) {
        nlohmann::ordered_json entry;
        entry["id"] = finding.id;
        entry["category"] = finding.category;
        entry["severity"] = finding.severity;
        entry["title"] = finding.title;
        entry["detail"] = finding.detail;
        // Shown to the user, as the warnings name files: the home folder as "~".
        entry["target"] = util::shown_path(finding.target);
        entry["action"] = finding.action;
        entry["selected"] = finding.selected;
        entry["rewritesWholeFile"] = finding.rewrites_whole_file;
        findings.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["findings"] = std::move(findings);
    out["warnings"] = scan.warnings;
    nlohmann::ordered_json details = nlohmann::ordered_json::array();
    // Appended in the scan's order, so entry i here still describes sentence i of `warnings`.
    for (const ScanWarning& warning : scan.warning_details) {
        nlohmann::ordered_json entry;
        entry["kind"] = warning.kind;
        entry["file"] = warning.file;
        // A line of 0 becomes null, so it cannot pass for a real position; 12 stays 12.
        entry["line"] =
            warning.line == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(warning.line);
        entry["detail"] = warning.detail;
        entry["detailKind"] = warning.detail_kind;
        // Set before the loop so that a warning without parts gives an empty object instead of
        // null.
        entry["detailParts"] = nlohmann::ordered_json::object();
        for (const auto& [name, value] : warning.detail_parts) entry["detailParts"][name] = value;
        details.push_back(std::move(entry));
    }
    out["warningDetails"] = std::move(details);
    out["scannedAt"] = scan.scanned_at;
    out["gatewayBase"] = scan.gateway_base;
    return out;
}

std::optional<std::filesystem::path> purify_config_library_dir() {
    const std::filesystem::path folder = clients::claude_config_library_dir();
    std::error_code error;
    // The error_code overload does not throw: a missing folder and one that cannot be examined
    // both give none.
    if (std::filesystem::is_directory(folder, error) && !error) return folder;
    return std::nullopt;
}

std::optional<std::filesystem::path> cc_switch_dir() {
    std::optional<std::filesystem::path> home = platform::home_dir();
    if (!home) return std::nullopt;
    return *home / std::string(cc_switch::home_folder);
}

bool is_plain_file_name(std::string_view id) {
    // Only a whole name of "." or ".." is refused, so "a..b" passes.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace varnel::purify
