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

// The owners the reset's undo restores with: Codex's row puts back only what the reset changed. The
// start finishes a killed undo of a reset with them too.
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
