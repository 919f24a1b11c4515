#pragma once

// Managed history backups in "backups_state/provider-sync" of the Codex home: made before a sync
// or a restore changes anything, listed newest first, measured and pruned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

inline constexpr const char* backup_manager_name = "drossmere provider sync";
// A backup folder under this prefix is not listed: one being built, or being removed.
inline constexpr const char* partial_backup_prefix = ".partial-";

struct HistoryBackupOutcome {
    std::string backup_dir;
    std::string backup_id;
    std::vector<std::string> database_files;  // destination paths
    std::vector<std::string> warnings;
    std::uint64_t session_entries = 0;
    // Session files held as a second name of the live file (relative to the Codex home).
    std::vector<std::string> linked_session_paths;
    // Session files whose copy failed: listed in the manifest, named among the warnings, and not
    // in the backup, so a run must leave them as they are.
    std::vector<std::filesystem::path> uncopied_session_files;
};

// Whether the backup in `backup_folder` holds the session file (a copy or a second name): a run
// changes only a file its backup can put back.
bool backup_holds_session_file(const std::filesystem::path& codex_home,
                               const std::filesystem::path& backup_folder, const std::filesystem::path& file);

// "{file} could not be copied into the backup ({reason})".
std::string not_copied_text(const std::filesystem::path& file, const std::string& reason);

// Whether the run replaces the live session file by a rename, which never writes the old file: the
// backup then keeps that file under a second name instead of copying it (one on another file system
// is copied). `provider` is what the file's first line names. Called from several threads at once.
using ReplacedSessionFile =
    std::function<bool(const std::filesystem::path& file, const std::optional<std::string>& provider)>;

// What a backup is made before, kept in its metadata for the listing.
struct BackupPurpose {
    std::string made_before;         // run_operation_sync or run_operation_restore
    std::string restored_backup_id;  // a restore's: the backup it puts back
};

struct HistoryPruneResult {
    std::uint64_t keep_count = 0;
    std::vector<std::string> deleted;
    std::uint64_t deleted_count = 0;
    std::uint64_t remaining_count = 0;
    std::uint64_t freed_bytes = 0;
    std::optional<std::string> cleanup_warning;
};

inline constexpr const char* backups_root_below_home = "backups_state/provider-sync";

// The folder that holds every managed backup.
std::filesystem::path history_backups_root(const std::filesystem::path& codex_home);

// Refuses, naming it, a link at "backups_state" or at the backups' folder: a backup is made, pruned
// or removed only in the Codex home's own folder, never through a link to another.
base::Status refuse_linked_backups_root(const std::filesystem::path& codex_home);

// Copies the databases (each one consistent copy, taken with SQLite's online backup), every
// rollout file (a file the run `replaced` is kept under a second name instead) and the global
// state, with the two manifests. The backup is built in a hidden
// folder and appears under its id only once complete; a backup made in the same second as an
// earlier one gets the next free id ("restore-{time}-2", ...).
base::Result<HistoryBackupOutcome> create_history_backup(const std::filesystem::path& codex_home,
                                                         const std::string& target_provider,
                                                         const HistorySyncOptions& options,
                                                         const StageHook& hook = {},
                                                         const ReplacedSessionFile& replaced = {},
                                                         const BackupPurpose& purpose = {});

// A session file the backup holds as a second name of the live file that the run did not replace
// after all (skipped, left to Codex, or the run stopped) would change with the live file: each
// becomes a copy of its own, on the disk before this returns. `session_paths` relative to the
// Codex home. With `sizes_when_made` (each file's size as the backup's manifest records it, 0 for
// unknown), a copy keeps no more than that: lines written to the live file after the backup was
// made (by Codex once a killed run no longer held its locks) stay out of it. Warnings name what
// could not be copied (the backup still holds those files).
std::vector<std::string> separate_backup_from_live_files(
    const std::filesystem::path& codex_home, const std::filesystem::path& backup_folder,
    const std::vector<std::string>& session_paths, const std::vector<std::uint64_t>& sizes_when_made = {});

// The ids of the complete backups, newest first. Never fails.
std::vector<std::string> list_history_backups(const std::filesystem::path& codex_home);

// The complete backups, newest first, each with what its metadata says it was made before: a
// backup whose metadata does not say (an earlier version's) or cannot be read is listed with
// nothing. Never fails.
std::vector<HistoryBackupListing> describe_history_backups(const std::filesystem::path& codex_home);

// Bytes of every file below the folder. Never fails.
std::uint64_t history_backup_size(const std::filesystem::path& folder);

// Removes a complete backup that a run refused before changing anything: it only holds what is
// still live. Hidden first, as a pruned backup is. Never fails (what is left goes with the next
// run's leftovers).
void discard_history_backup(const std::filesystem::path& codex_home, const std::string& backup_id);

// Removes all but the newest `keep_count` backups (1 to 1000). `freed_bytes` counts the files
// whose last name the prune removed: a copy that shares its data with another file frees nothing.
base::Result<HistoryPruneResult> prune_history_backups(const std::filesystem::path& codex_home,
                                                       std::uint64_t keep_count);

nlohmann::ordered_json write_prune_result(const HistoryPruneResult& result);

}  // namespace varnel::codex_sync
