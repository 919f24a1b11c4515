#pragma once

// The Codex environment reset takes Codex off the relay: it backs the Codex files and the route
// variables up, clears the route variables that point at the program's gateway, removes the
// program's own configuration from the Codex files, and reports the Computer Use MCP paths.
// Its undo puts back only what the reset changed (file_undo.hpp): the files it changed, and the
// variables it cleared that are still unset; what came after stays and is named.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "clients/backup_owners.hpp"
#include "clients/backups.hpp"
#include "clients/write_intent.hpp"
#include "purify/context.hpp"

namespace varnel::purify {

inline constexpr const char* route_environment_file_name = "codex-route-environment.json";

struct ComputerUsePath {
    std::string source;
    std::string path;
    bool exists = false;
};

struct CodexResetReport {
    std::string backup_id;
    std::vector<std::string> changed_files;
    std::vector<std::string> cleared_route_variables;
    std::vector<std::string> machine_route_variables;
    std::vector<ComputerUsePath> computer_use_paths;
    std::vector<std::string> warnings;
};

struct CodexResetUndoReport {
    std::vector<std::string> restored_files;
    std::vector<std::string> partial_files;
    std::vector<std::string> restored_route_variables;
    std::vector<std::string> warnings;
};

nlohmann::ordered_json write_codex_reset_report(const CodexResetReport& report);
nlohmann::ordered_json write_codex_reset_undo_report(const CodexResetUndoReport& report);

// Both take the configuration-operation lock for their whole run.
// Whether the backup is one a Codex reset made.
bool is_codex_reset_backup(const clients::BackupManifest& manifest);

// Whether the clear of route variables a reset's record announced under `route_file` (its entry
// `entry`) changed anything: the record says it was done, or a variable it saved from the user's
// files is no longer assigned as it was there. One of the process scope belonged to a process
// that has ended since, so a clear that left the user's files alone and was never noted done
// changed nothing. Taken as done when the saved variables cannot be read.
bool route_clear_happened(const std::filesystem::path& route_file, const nlohmann::json& entry);

// Whether a restore of the backup puts back only its operation's change, by the record it holds: a
// reset's backup, or the safety backup of an undo of one (or of such an undo), whose record the undo
// wrote ahead of its writes. Restored whole otherwise (an apply's backup is the files as they were).
bool is_recorded_codex_backup(const clients::BackupManifest& manifest);

// The owners a recorded Codex backup is restored with, whichever button or start restores it:
// Codex's row puts back only what the backed-up operation changed.
clients::BackupOwners codex_reset_undo_owners();

// `observer` is told of each write step (tests stop a reset there).
base::Result<CodexResetReport> reset_codex_environment(PurifyContext& context,
                                                       const clients::WriteStepObserver& observer = {});
base::Result<CodexResetUndoReport> undo_codex_environment_reset(PurifyContext& context,
                                                                const std::string& backup_id);

// The paths the Computer Use MCP servers of Codex's config.toml name.
base::Result<std::vector<ComputerUsePath>> scan_computer_use_paths();

// Not empty, not an option, and absolute or holding a path separator.
bool looks_like_path(std::string_view text);

}  // namespace varnel::purify
