#pragma once

// Putting a managed history backup back into the Codex home, behind a safety backup of the
// present state.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/database_restore.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

class ThreadHistoryIndex;

struct HistoryRestoreResult {
    std::string safety_backup_dir;
    // Databases changed: values put back, or the copy put in place of one gone or unreadable.
    std::uint64_t restored_databases = 0;
    // Every session file put back, and those among them that were removed since the backup.
    std::uint64_t restored_session_files = 0;
    std::uint64_t restored_deleted_session_files = 0;
    // Session files gone with their conversation's row, deleted in Codex: left deleted.
    std::uint64_t kept_deleted_conversations = 0;
    std::vector<std::string> restored_pinned_projects;
    std::vector<std::string> skipped_pinned_projects;
    std::uint64_t updated_workspace_roots = 0;
    std::uint64_t added_sidebar_projects = 0;
    std::vector<std::string> warnings;
};

// Whether two Codex home texts name the same folder, compared component by component: "/" and
// "\" alike, repeated or trailing separators and "." ignored, letter case kept; nothing is
// looked up on disk.
bool same_codex_home(std::string_view a, std::string_view b);

// A managed backup checked for putting back: every file it would write, all inside the Codex home.
struct CheckedHistoryBackup {
    std::string id;
    std::filesystem::path folder;
    std::string target_provider;
    std::vector<BackupDatabase> databases;
    std::vector<std::string> session_paths;  // relative to the Codex home
    // What each one's first line named when the backup was made ("" for nothing), as its manifest says.
    std::vector<std::string> session_providers;
    // The size of each when the backup was made, as its manifest says (0 for unknown).
    std::vector<std::uint64_t> session_sizes;
    // Those with a link among the folders on the way to them: never written through.
    std::set<std::string, std::less<>> behind_links;
};

// Reads and checks the backup (its id, its manifests, each entry) without writing anything.
base::Result<CheckedHistoryBackup> check_history_backup(const std::filesystem::path& codex_home,
                                                        const std::string& backup_id);

// Puts back the values a sync changes in the backup's databases (database_restore.hpp; the
// companion files of a database it replaces go into `aside`), each rollout file's first line
// (session_restore.hpp: the lines written since stay, a link is left alone), where Codex has
// moved the file since if it did, a rollout file removed since whole (unless its conversation was
// deleted in Codex: deleted_conversations.hpp), and the global state, each
// file through a sibling renamed into place; then runs the workspace recovery of the pinned
// projects. Running it again after it was cut short gives the same result. `index`: Codex's turn
// index to shift, when the caller closes it itself (one of its own otherwise).
base::Result<HistoryRestoreResult> apply_history_backup(const std::filesystem::path& codex_home,
                                                        const CheckedHistoryBackup& backup,
                                                        const std::filesystem::path& aside,
                                                        const HistorySyncOptions& options,
                                                        const StageHook& hook,
                                                        ThreadHistoryIndex* index = nullptr);

// Checks the backup before anything is written; then, holding the sync lock (a sync and a
// restore never run at once) and after dealing with what an interrupted run left, makes the
// safety backup and applies the backup, under a record of the run in progress (run_record.hpp).
base::Result<HistoryRestoreResult> restore_history_backup(const std::filesystem::path& codex_home,
                                                          const std::string& backup_id,
                                                          const HistorySyncOptions& options,
                                                          const StageHook& hook = {});

nlohmann::ordered_json write_restore_result(const HistoryRestoreResult& result);

}  // namespace varnel::codex_sync
