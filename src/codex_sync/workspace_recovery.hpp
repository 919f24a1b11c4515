#pragma once

// The desktop app's global state (".codex-global-state.json"): putting pinned project folders
// back into its saved workspace roots, and writing it after a copy of the old one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::codex_sync {

// The global state's file name in the Codex home.
inline constexpr const char* global_state_name = ".codex-global-state.json";

struct WorkspaceRecoveryResult {
    std::vector<std::string> restored_pinned_projects;
    std::vector<std::string> skipped_pinned_projects;
    std::vector<std::string> warnings;
    std::uint64_t updated_workspace_roots = 0;
    std::uint64_t added_sidebar_projects = 0;
    std::uint64_t updated_thread_workspace_hints = 0;
};

// Appends the pinned projects to the saved roots and the project order, drops blank projectless
// thread ids and fills the root keys that are missing. Projects inside the Codex home or its
// `worktrees` are refused with a warning. A preview writes nothing.
base::Result<WorkspaceRecoveryResult> recover_codex_workspace(const std::filesystem::path& codex_home,
                                                              const std::vector<std::string>& pinned_projects,
                                                              bool dry_run);

// Copies the present file to ".codex-global-state.json.bak", then writes `state` (two-blank
// indent, keys ascending) through a sibling file renamed over the old one.
base::Status write_codex_global_state(const std::filesystem::path& codex_home, const nlohmann::json& state);

// Checks that a backup's copy of the global state is a JSON object and puts its bytes back as
// the present file (the old one kept as ".bak").
base::Status restore_codex_global_state(const std::filesystem::path& codex_home,
                                        const std::filesystem::path& backup_file);

}  // namespace varnel::codex_sync
