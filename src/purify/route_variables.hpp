#pragma once

// The two variables that can route Codex to a gateway, OPENAI_BASE_URL and OPENAI_MODEL: which of
// their values are the program's own (they point at the gateway it is configured for), and their
// clear and restore. A value that points elsewhere is never touched; machine values are only
// reported.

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

base::Result<ClearResult> clear_route_variables(const std::string& gateway_base,
                                                platform::ProcessEnvironment& process,
                                                const EnvironmentScopes& scopes);

// All entries are checked before any is restored; returns the restored names, sorted.
base::Result<std::vector<std::string>> restore_route_variables(
    const std::vector<EnvironmentVariableEntry>& entries, const std::string& gateway_base,
    platform::ProcessEnvironment& process, const EnvironmentScopes& scopes);

struct RouteUndo {
    std::vector<std::string> restored;
    // The entries set again since, to another value: left as they are.
    std::vector<EnvironmentVariableEntry> changed_since;
};

// The undo of a clear: as restore_route_variables, but only the entries whose variable is not set
// in their scope now, as the clear left it. One that holds its saved value is not written again;
// one set since to another value is left as it is and named.
base::Result<RouteUndo> undo_route_clear(const std::vector<EnvironmentVariableEntry>& entries,
                                         const std::string& gateway_base,
                                         platform::ProcessEnvironment& process,
                                         const EnvironmentScopes& scopes);

}  // namespace varnel::purify
