/*
 * Turns the settings of a history sync from JSON into options and back, checks them, and writes
 * the sync report as JSON. Reading looks only at the form of the input; the limits on values are a
 * separate step, check_history_options, which a caller must run before relying on them. Two short
 * functions build the reports for runs that do no work, and these go through the same writer as a
 * full report.
 */
#include "codex_sync/history_options.hpp"

#include <filesystem>
#include <system_error>

#include "base/place_report.hpp"
#include "util/json_record.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// Repeats the limits that check_history_options tests, so the two must change together.
constexpr const char* retention_message = "Automatic backup retention must be between 1 and 1000";

}  // namespace

base::Result<HistorySyncOptions> read_history_options(const util::JsonNode& node) {
    // The same seven names, in the same order, appear here, in the reads below and in
    // write_history_options; a new option needs a place in all three.
    util::RecordReader r(node, "HistorySyncOptions",
                         {{"restorePinnedProjects"},
                          {"keepCount"},
                          {"pinnedProjects"},
                          {"targetProvider"},
                          {"dryRun"},
                          {"syncSessionFiles"},
                          {"syncWorkspace"}},
                         util::ArrayForm::accepted);
    HistorySyncOptions options;
    r.optional("restorePinnedProjects", options.restore_pinned_projects);
    r.optional("keepCount", options.keep_count);
    r.optional("pinnedProjects", options.pinned_projects);
    r.optional("targetProvider", options.target_provider);
    r.optional("dryRun", options.dry_run);
    r.optional("syncSessionFiles", options.sync_session_files);
    r.optional("syncWorkspace", options.sync_workspace);
    // Asked once after all the reads, so partly filled options never leave this function when one
    // field was refused.
    if (!r.ok()) return r.error();
    return options;
}

nlohmann::ordered_json write_history_options(const HistorySyncOptions& options) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["restorePinnedProjects"] = options.restore_pinned_projects;
    out["keepCount"] = options.keep_count;
    out["pinnedProjects"] = options.pinned_projects;
    out["targetProvider"] = util::json_or_null(options.target_provider);
    out["dryRun"] = options.dry_run;
    out["syncSessionFiles"] = options.sync_session_files;
    out["syncWorkspace"] = options.sync_workspace;
    return out;
}

base::Status check_history_options(const HistorySyncOptions& options) {
    // Both ends are allowed: 1 and 1000 pass, 0 and 1001 fail. This comes before the projects, so
    // a bad count is reported without touching the file system.
    if (options.keep_count < 1 || options.keep_count > 1000) return base::tool_failure(retention_message);
    // Stops at the first project that fails and returns its message; an empty list passes.
    for (const std::string& project : options.pinned_projects) {
        if (auto checked = check_pinned_project(project); !checked) return checked;
    }
    return {};
}

base::Status check_pinned_project(const std::string& path) {
    // A relative path has to be refused before the directory test, which would otherwise resolve
    // it against the working directory of the process.
    if (!fs::path(path).is_absolute()) return base::tool_failure("Project path must be absolute: " + path);
    // Searches the text and not the path's parts, so "/srv/a..b" is refused as well as
    // "/srv/../b".
    if (path.find("..") != std::string::npos) {
        return base::tool_failure("Project path must be absolute without parent traversal: " + path);
    }
    std::error_code error;
    const base::PlaceStep step("look at", path);
    // With an error code passed, a failed lookup does not throw; it counts as a missing directory
    // and gives the same message. A link to a directory passes, since links are followed.
    if (!fs::is_directory(path, error))
        return base::tool_failure("Pinned project directory does not exist: " + path);
    return {};
}

// Echoes the options so that the page still gets its settings, and leaves the remaining fields at
// their defaults. The status text and the flag state the same outcome and must be set together.
HistorySyncReport disabled_history_report(const HistorySyncOptions& options) {
    HistorySyncReport report;
    report.settings = options;
    report.status = "disabled";
    report.message = "Codex home does not exist";
    report.disabled = true;
    return report;
}

// Differs from the disabled report in its cause: the provider setting cannot be used, rather than
// the home being absent.
HistorySyncReport skipped_history_report(const HistorySyncOptions& options) {
    HistorySyncReport report;
    report.settings = options;
    report.status = "skipped";
    report.message = "Codex model_provider is invalid";
    report.skipped = true;
    return report;
}

nlohmann::ordered_json write_history_report(const HistorySyncReport& report) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["currentProvider"] = util::json_or_null(report.current_provider);
    out["currentProviderName"] = util::json_or_null(report.current_provider_name);
    out["configuredProviders"] = report.configured_providers;
    out["rolloutProviders"] = report.rollout_providers;
    out["databaseProviders"] = report.database_providers;
    out["sessionFiles"] = report.session_files;
    out["archivedSessionFiles"] = report.archived_session_files;
    out["databases"] = report.databases;
    out["backups"] = report.backups;
    // Nested under the key names that read_history_options accepts, so the page sees one form of
    // the settings in both directions.
    out["settings"] = write_history_options(report.settings);
    out["preview"] = report.preview;
    out["warnings"] = report.warnings;
    out["status"] = report.status;
    out["message"] = report.message;
    out["skippedLockedRolloutFiles"] = report.skipped_locked_rollout_files;
    out["sqliteRowsUpdated"] = report.sqlite_rows_updated;
    out["sqliteProviderRowsUpdated"] = report.sqlite_provider_rows_updated;
    // This zero and the three after it are constants that no field of the report feeds; the keys
    // are present in every report.
    out["sqliteUserEventRowsUpdated"] = 0;
    out["sqliteCwdRowsUpdated"] = 0;
    out["sqliteRowsInserted"] = 0;
    out["sqliteLocationRowsUpdated"] = 0;
    out["sqliteRowsSkipped"] = report.sqlite_rows_skipped;
    out["updatedWorkspaceRoots"] = report.updated_workspace_roots;
    out["addedSidebarProjects"] = report.added_sidebar_projects;
    out["updatedThreadWorkspaceHints"] = report.updated_thread_workspace_hints;
    out["encryptedContentWarning"] = util::json_or_null(report.encrypted_content_warning);
    out["backupDir"] = util::json_or_null(report.backup_dir);
    out["restoredPinnedProjects"] = report.restored_pinned_projects;
    out["skippedPinnedProjects"] = report.skipped_pinned_projects;
    out["cleanupWarning"] = util::json_or_null(report.cleanup_warning);
    out["disabled"] = report.disabled;
    out["skipped"] = report.skipped;
    out["sync"] = report.sync;
    // Starts as an explicit array, because a default JSON value is null and an empty list would
    // then be written as null instead of [].
    nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
    // Each inner pair begins with a string, so the braces build one object with the keys "path"
    // and "reason", not an array of arrays.
    for (const SkippedRolloutFile& file : report.skipped_rollout_files)
        skipped.push_back({{"path", file.path}, {"reason", rollout_skip_reason_name(file.reason)}});
    out["skippedRolloutFiles"] = std::move(skipped);
    out["rewrittenSessionFiles"] = report.rewritten_session_files;
    out["encryptedReasoningSessionFiles"] = report.encrypted_reasoning_session_files;
    out["rewriteStoppedAt"] = util::json_or_null(report.rewrite_stopped_at);
    // What a backup's metadata does not say is null.
    auto text_or_null = [](const std::string& text) {
        // A default ordered_json is null, so an empty provider is written as null and "a" as "a".
        // Both branches are spelled as ordered_json to give the conditional one type.
        return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
    };
    nlohmann::ordered_json listing = nlohmann::ordered_json::array();
    for (const HistoryBackupListing& backup : report.backup_listing) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        // Written as it is, without text_or_null: an empty id would stay an empty string.
        entry["id"] = backup.id;
        entry["madeBefore"] = text_or_null(backup.made_before);
        entry["provider"] = text_or_null(backup.provider);
        entry["restoredBackupId"] = text_or_null(backup.restored_backup_id);
        listing.push_back(std::move(entry));
    }
    out["backupListing"] = std::move(listing);
    return out;
}

}  // namespace varnel::codex_sync
