#pragma once

// Environment variables in their three scopes on Linux: the program's own process environment
// (read once at start, ProcessEnvironment), the user's (assignments in environment.d, which
// desktop sessions read) and the machine's (/etc/environment and /etc/environment.d, read only).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "platform/process_environment.hpp"
#include "purify/context.hpp"

namespace varnel::purify {

struct EnvironmentVariableEntry {
    std::string name;
    std::string scope;  // "process", "user" or "machine"
    std::string value;
    // Of an entry a clear saved: the value the clear leaves assigned in its scope (the user's own
    // assignment of another value, an empty one too); none when it leaves the variable unassigned.
    std::optional<std::string> left = std::nullopt;

    bool operator==(const EnvironmentVariableEntry&) const = default;
};

// The program's own file among the user's assignments; restores write here.
inline constexpr const char* own_environment_file_name = "90-varnelai-route.conf";

// For each name, the non-blank values in the process, user and machine scopes, in that order.
std::vector<EnvironmentVariableEntry> read_environment_variables(const std::vector<std::string>& names,
                                                                 const platform::ProcessEnvironment& process,
                                                                 const EnvironmentScopes& scopes);

// The value `name` is assigned in one scope ("process" or "user") now, an empty or blank one too: a
// user's `NAME=` is a choice, not an absence. None when nothing assigns it there.
std::optional<std::string> assigned_value(const std::string& name, const std::string& scope,
                                          const platform::ProcessEnvironment& process,
                                          const EnvironmentScopes& scopes);

// Removes the user's assignments of `name` whose value `remove` accepts, from every file that has
// one (each rewritten whole, its other lines byte for byte as they were). Whether any was removed.
// A file after which any other name would read differently is put back, and the removal fails.
base::Result<bool> remove_user_assignments(const EnvironmentScopes& scopes, const std::string& name,
                                           const std::function<bool(const std::string& value)>& remove);

// Writes user-scope entries into the program's own file, replacing earlier assignments of the same
// names there. The file holds assignments only: the others found in it are written again in the
// program's form (their values unchanged, any other text dropped), then the entries. When the
// folder then does not read with every entry in force and every other name as before (a later
// file assigns one of them, say), the file is put back and the write fails.
base::Status write_user_assignments(const EnvironmentScopes& scopes,
                                    const std::vector<EnvironmentVariableEntry>& entries);

// At start: removes what a killed write of the user's files left in their folder, the temporary file
// of a write and the hidden copy of a file's earlier text, and nothing else.
void remove_interrupted_environment_writes(const EnvironmentScopes& scopes);

// Compact JSON: objects {name, scope, value, and `left` when there is one} in a JSON array.
std::string write_environment_entries(const std::vector<EnvironmentVariableEntry>& entries);
// Each element an object with the three members and an optional `left` (others ignored), or a
// [name, scope, value] array.
base::Result<std::vector<EnvironmentVariableEntry>> read_environment_entries(std::string_view text);

}  // namespace varnel::purify
