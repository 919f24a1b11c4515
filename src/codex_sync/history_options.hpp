#pragma once

// The options every history command takes and the report the sync and the inspection answer
// with, with their reader, their checks and the two short reports that end a sync early.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/json_record.hpp"

namespace varnel::codex_sync {

struct HistorySyncOptions {
    bool restore_pinned_projects = true;
    std::uint64_t keep_count = 10;
    std::vector<std::string> pinned_projects;
    std::optional<std::string> target_provider;
    bool dry_run = false;
    bool sync_session_files = true;
    bool sync_workspace = true;
};

// A managed backup as the page lists it: what it was made before, when its metadata says so
// (backups made by earlier versions do not).
struct HistoryBackupListing {
    std::string id;
    std::string made_before;         // "sync", "restore" or empty
    std::string provider;            // a sync's: the provider it moved the history to
    std::string restored_backup_id;  // a restore's: the backup it put back
};

struct HistorySyncReport {
    std::optional<std::string> current_provider;
    // What config.toml names that provider for the user, when it differs from the id.
    std::optional<std::string> current_provider_name;
    std::vector<std::string> configured_providers;
    std::vector<std::string> rollout_providers;
    std::vector<std::string> database_providers;
    std::uint64_t session_files = 0;
    std::uint64_t archived_session_files = 0;
    std::vector<std::string> databases;
    std::vector<std::string> backups;
    HistorySyncOptions settings;
    bool preview = false;
    std::vector<std::string> warnings;
    std::string status;
    std::string message;
    std::uint64_t skipped_locked_rollout_files = 0;
    // The skipped session files, each with why.
    std::vector<SkippedRolloutFile> skipped_rollout_files;
    // Session files whose first line the sync rewrote, and those among them holding encrypted
    // reasoning of the provider that made them.
    std::uint64_t rewritten_session_files = 0;
    std::uint64_t encrypted_reasoning_session_files = 0;
    // The session file, a link, that stopped the rewrite before its first write (shown path).
    std::optional<std::string> rewrite_stopped_at;
    std::uint64_t sqlite_rows_updated = 0;
    std::uint64_t sqlite_provider_rows_updated = 0;
    std::uint64_t sqlite_rows_skipped = 0;
    std::uint64_t updated_workspace_roots = 0;
    std::uint64_t added_sidebar_projects = 0;
    std::uint64_t updated_thread_workspace_hints = 0;
    std::optional<std::string> encrypted_content_warning;
    std::optional<std::string> backup_dir;
    std::vector<std::string> restored_pinned_projects;
    std::vector<std::string> skipped_pinned_projects;
    std::optional<std::string> cleanup_warning;
    bool disabled = false;
    bool skipped = false;
    bool sync = false;
    // The listed backups, each with what it was made before.
    std::vector<HistoryBackupListing> backup_listing;
};

// An object of the seven keys (exact spellings only, duplicates refused) or an array of up to
// seven values in declaration order; missing members take their defaults. Errors are the JSON
// reader's ("configurationError").
base::Result<HistorySyncOptions> read_history_options(const util::JsonNode& node);

// The seven members in declaration order, `targetProvider` null when absent.
nlohmann::ordered_json write_history_options(const HistorySyncOptions& options);

// keepCount within 1..1000, then every pinned project in order; the first failure is returned.
base::Status check_history_options(const HistorySyncOptions& options);

// The folder must be absolute, hold no "..", and exist as a folder (links followed).
base::Status check_pinned_project(const std::string& path);

// Status "disabled": the Codex home does not exist.
HistorySyncReport disabled_history_report(const HistorySyncOptions& options);
// Status "skipped": the target provider is blank.
HistorySyncReport skipped_history_report(const HistorySyncOptions& options);

// All 32 members in their fixed order, then what the page shows besides: the skipped session files
// with their reasons, the rewritten and encrypted-reasoning counts and the backups' listing; the
// three row counts that this system never changes are written as 0.
nlohmann::ordered_json write_history_report(const HistorySyncReport& report);

}  // namespace varnel::codex_sync
