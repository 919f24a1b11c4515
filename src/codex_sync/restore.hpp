#pragma once

// Putting a managed history backup back into the Codex home, behind a safety backup of the
// present state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

struct HistoryRestoreResult {
    std::string safety_backup_dir;
    std::uint64_t restored_databases = 0;
    std::uint64_t restored_session_files = 0;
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

// Checks the backup (its id, its manifests, and that every file it would write lies inside the
// Codex home) before anything is written; then makes the safety backup and copies the
// databases, the rollout files and the global state back, each file through a sibling file
// renamed into place. Journal files of a restored database that the backup does not hold are
// moved into the safety backup. Ends with the workspace recovery of the pinned projects.
base::Result<HistoryRestoreResult> restore_history_backup(const std::filesystem::path& codex_home,
                                                          const std::string& backup_id,
                                                          const HistorySyncOptions& options,
                                                          const StageHook& hook = {});

nlohmann::ordered_json write_restore_result(const HistoryRestoreResult& result);

}  // namespace varnel::codex_sync
