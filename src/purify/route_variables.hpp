#pragma once

// The two variables that can route Codex to a gateway, OPENAI_BASE_URL and OPENAI_MODEL: which of
// their values are the program's own (they point at the gateway it is configured for), and their
// clear and restore. A value that points elsewhere is never touched; machine values are only
// reported.

#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/process_environment.hpp"
#include "purify/context.hpp"
#include "purify/environment_scopes.hpp"

namespace varnel::purify {

inline constexpr const char* route_base_url = "OPENAI_BASE_URL";
inline constexpr const char* route_model = "OPENAI_MODEL";

const std::vector<std::string>& route_variable_names();

// https on the gateway's host and port, no credentials, query or fragment, and the same path once
// both have exactly one "/v1" (so a saved value lacking it or repeating it still matches).
bool route_gateway_matches(const std::string& gateway_base, const std::string& value);

struct ClearResult {
    std::vector<std::string> cleared;
    std::vector<std::string> machine;
};

// The scopes ("user", "process") in which OPENAI_BASE_URL points at the gateway.
std::vector<std::string> owned_route_scopes(const std::vector<EnvironmentVariableEntry>& entries,
                                            const std::string& gateway_base);

// The value the clear leaves assigned to `name` in the user's files: the last of their assignments
// it does not take out (an empty one too). None when it takes out every one.
std::optional<std::string> user_value_left_by_clear(const EnvironmentScopes& scopes, const std::string& name,
                                                    const std::string& gateway_base);

base::Result<ClearResult> clear_route_variables(const std::string& gateway_base,
                                                platform::ProcessEnvironment& process,
                                                const EnvironmentScopes& scopes);

// All entries are checked before any is restored; returns the restored names, sorted.
base::Result<std::vector<std::string>> restore_route_variables(
    const std::vector<EnvironmentVariableEntry>& entries, const std::string& gateway_base,
    platform::ProcessEnvironment& process, const EnvironmentScopes& scopes);

// A variable the undo meant to write back and could not, with the reason.
struct RouteNotWritten {
    std::string name;
    std::string reason;
};

struct RouteUndo {
    std::vector<std::string> restored;
    // The entries set again since, to another value (an empty one too): left as they are.
    std::vector<EnvironmentVariableEntry> changed_since;
    std::vector<RouteNotWritten> not_written;
};

// The undo of a clear: as restore_route_variables, but only the entries whose variable is still
// assigned in their scope as the clear left it (`left`: unassigned, or the user's own value). One
// that holds its saved value is not written again; one set since to another value is left as it is
// and named. Each variable is written on its own: one that cannot be stops none of the others.
base::Result<RouteUndo> undo_route_clear(const std::vector<EnvironmentVariableEntry>& entries,
                                         const std::string& gateway_base,
                                         platform::ProcessEnvironment& process,
                                         const EnvironmentScopes& scopes);

}  // namespace varnel::purify
