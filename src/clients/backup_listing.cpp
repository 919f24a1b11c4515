/*
 * Lists, deletes and tidies the folders under the backups directory. No index is kept: each
 * listing walks the directory and loads every folder's manifest, so the disk is the only shared
 * state. The summaries then pass through a client filter on their way to JSON. The clean-up
 * recognises folders by name alone and takes a missing manifest as the sign of an unfinished
 * backup.
 */
#include "clients/backups.hpp"

#include <algorithm>
#include <regex>
#include <system_error>

#include "clients/client_table.hpp"
#include "clients/configurator.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::clients {

std::vector<BackupSummary> list_config_backup_summaries() {
    std::vector<BackupSummary> summaries;
    std::error_code error;
    std::filesystem::directory_iterator it(config_backups_dir(), error);
    if (error) return summaries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind;
        if (!it->is_directory(kind) || kind) continue;
        base::Result<BackupManifest> manifest =
            load_config_backup(util::utf8_lossy(it->path().filename().native()));
        // Its record is not complete: no undo is offered until the start has completed it.
        if (!manifest || manifest->record_pending) continue;
        // A manifest with no client id is listed under its target; make_backup sets both to the
        // same value.
        summaries.push_back(
            BackupSummary{manifest->id, manifest->client_id.empty() ? manifest->target : manifest->client_id,
                          manifest->created_at, manifest->files.size(), manifest->restore_of});
    }
    // Newest first, by comparing the timestamps; equal ones keep the order in which the directory
    // walk met them.
    std::stable_sort(summaries.begin(), summaries.end(), [](const BackupSummary& a, const BackupSummary& b) {
        return a.created_at > b.created_at;
    });
    return summaries;
}

void discard_config_backup(std::string_view id) {
    // The id becomes a path given to remove_all, and an empty one would name the whole backups
    // directory, so it is checked first.
    if (!check_backup_id(id)) return;
    std::error_code ignored;
    std::filesystem::remove_all(config_backups_dir() / std::string(id), ignored);
    (void)util::sync_folder(config_backups_dir());
}

bool is_backup_folder_name(std::string_view name) {
    static const std::regex client_backup(
        R"((claude-desktop|codex-desktop|purify)-[0-9]{14}-[0-9a-f]{32}-.+)");
    // Matches purify-20240102030405 and purify-20240102030405-2, which lack the 32 hex digits and
    // the reason that the pattern above requires.
    static const std::regex purify_backup(R"(purify-[0-9]{14}(-[0-9]+)?)");
    const std::string text(name);
    return std::regex_match(text, client_backup) || std::regex_match(text, purify_backup);
}

// Must not run while make_backup is building: its dot-named folder matches the partial test here
// and would be deleted under it.
std::vector<std::string> remove_half_made_backups() {
    std::vector<std::string> removed;
    std::error_code error;
    std::filesystem::directory_iterator it(config_backups_dir(), error);
    if (error) return removed;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind;
        // The link itself is examined, not what it points to, so a link to a folder is passed
        // over.
        if (it->symlink_status(kind).type() != std::filesystem::file_type::directory || kind) continue;
        const std::string name = util::utf8_lossy(it->path().filename().native());
        // Undoes partial_backup_folder's naming: without the leading dot and the suffix, a backup
        // name must remain, so other hidden folders stay.
        const bool partial = name.starts_with(".") && name.ends_with(partial_backup_suffix) &&
                             is_backup_folder_name(std::string_view(name).substr(
                                 1, name.size() - 1 - partial_backup_suffix.size()));
        std::error_code no_manifest;
        // make_backup writes the manifest before the rename, so a folder it finished has one under
        // its final name.
        const bool unfinished = is_backup_folder_name(name) &&
                                !std::filesystem::exists(it->path() / "manifest.json", no_manifest);
        // A manifest rewritten in place (its record) leaves its temporary file when killed.
        if (is_backup_folder_name(name) && !unfinished)
            util::remove_interrupted_writes_of({it->path() / "manifest.json"});
        if (!partial && !unfinished) continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(it->path(), ignored) > 0) removed.push_back(name);
    }
    return removed;
}

nlohmann::ordered_json write_backup_summaries(const std::vector<BackupSummary>& summaries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const BackupSummary& summary : summaries) {
        // Backups of a client no longer in the configured table stay on disk but are left out of
        // the output.
        if (summary.client_id != "purify" && !is_configured_client(summary.client_id)) {
            continue;
        }
        nlohmann::ordered_json entry;
        entry["id"] = summary.id;
        entry["clientId"] = summary.client_id;
        entry["createdAt"] = summary.created_at;
        entry["fileCount"] = summary.file_count;
        if (!summary.restore_of.empty()) entry["restoreOf"] = summary.restore_of;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace varnel::clients
