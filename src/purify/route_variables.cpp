/*
 * Decides which OPENAI_BASE_URL and OPENAI_MODEL values belong to the gateway, then clears them,
 * restores them or undoes a clear, scope by scope. Ownership hangs on the base URL: a model name
 * says nothing about its origin, so a model counts as owned only beside a matching base URL in the
 * same scope. The clear works from one snapshot of the entries and changes the user's files before
 * the process environment. Both ways back check the whole list before the first write; the restore
 * then writes every entry, while the undo first compares each with its current value.
 */
#include "purify/route_variables.hpp"

#include <algorithm>

#include "purify/environment_files.hpp"
#include "relay/api.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::uint16_t effective_port(const util::Url& url) {
    return url.port.value_or(util::default_port(url.scheme).value_or(0));
}

// The value is not looked at, so an entry with an empty value still counts as present.
bool has_entry(const std::vector<EnvironmentVariableEntry>& entries, const std::string& name,
               const std::string& scope) {
    return std::any_of(entries.begin(), entries.end(), [&](const EnvironmentVariableEntry& entry) {
        return entry.name == name && entry.scope == scope;
    });
}

// One matching entry is enough to own the scope, even when another entry of that scope points
// elsewhere.
bool base_url_matches_in(const std::vector<EnvironmentVariableEntry>& entries, const std::string& scope,
                         const std::string& gateway_base) {
    return std::any_of(entries.begin(), entries.end(), [&](const EnvironmentVariableEntry& entry) {
        return entry.name == route_base_url && entry.scope == scope &&
               route_gateway_matches(gateway_base, util::trimmed(entry.value));
    });
}

// Whether the clear takes out an assignment of the user's: an OPENAI_BASE_URL that points at the
// gateway, and with it every OPENAI_MODEL.
bool is_cleared_assignment(const std::string& name, const std::string& value,
                           const std::string& gateway_base) {
    if (name == route_base_url) return route_gateway_matches(gateway_base, util::trimmed(value));
    // A model is taken whatever its value, so the clear asks this only once the user scope's base
    // URL has matched.
    return name == route_model;
}

void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    // std::unique drops only neighbouring duplicates, hence the sort before it. A variable cleared
    // in both the user and the process scope is then named once.
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

const std::vector<std::string>& route_variable_names() {
    static const std::vector<std::string> names{route_base_url, route_model};
    return names;
}

// The value is migrated from its legacy form first, then compared part by part and finally as
// text. Both sides have to pass every step; one failed test means the value is somebody else's.
bool route_gateway_matches(const std::string& gateway_base, const std::string& value) {
    const std::string candidate = util::trimmed(relay::migrate_legacy_base_url(value));
    const std::optional<util::Url> url = util::parse_url(candidate);
    const std::string gateway = relay::with_single_v1_suffix(gateway_base);
    const std::optional<util::Url> gateway_url = util::parse_url(gateway);
    // A value or a gateway that does not parse matches nothing, so the clear leaves such a value
    // alone.
    if (!url || !gateway_url) return false;
    if (url->scheme != "https" || url->has_credentials() || url->query || url->fragment) return false;
    if (!url->host || !gateway_url->host || !util::equals_ignore_ascii_case(*url->host, *gateway_url->host))
        return false;
    if (effective_port(*url) != effective_port(*gateway_url)) return false;
    return without_trailing_slashes(relay::with_single_v1_suffix(candidate)) ==
           without_trailing_slashes(gateway);
}

std::vector<std::string> owned_route_scopes(const std::vector<EnvironmentVariableEntry>& entries,
                                            const std::string& gateway_base) {
    std::vector<std::string> scopes;
    // The machine scope is not asked for, since nothing here writes it. The result lists "process"
    // before "user".
    for (const char* scope : {"process", "user"}) {
        if (base_url_matches_in(entries, scope, gateway_base)) scopes.emplace_back(scope);
    }
    return scopes;
}

// Each surviving assignment overwrites the one before, so the last in file order wins: gateway,
// other, gateway gives "other". For OPENAI_MODEL the predicate takes every assignment, so the
// answer is none; it presumes that the clear does act on the user scope.
std::optional<std::string> user_value_left_by_clear(const EnvironmentScopes& scopes, const std::string& name,
                                                    const std::string& gateway_base) {
    std::optional<std::string> left;
    for (const fs::path& file : environment_conf_files(scopes.user_dir)) {
        base::Result<std::string> text = util::read_file(file);
        // An unreadable file is skipped, and its assignments play no part in the answer.
        if (!text) continue;
        for (const EnvironmentAssignment& assignment : parse_environment_assignments(*text)) {
            if (assignment.name == name && !is_cleared_assignment(name, assignment.value, gateway_base))
                left = assignment.value;
        }
    }
    return left;
}

base::Result<ClearResult> clear_route_variables(const std::string& gateway_base,
                                                platform::ProcessEnvironment& process,
                                                const EnvironmentScopes& scopes) {
    // Nothing is read again after a removal, so taking out a base URL cannot change the decision
    // about the model beside it.
    const std::vector<EnvironmentVariableEntry> entries =
        read_environment_variables(route_variable_names(), process, scopes);
    ClearResult result;
    // The user's files go first because their removal can fail: an error then returns before the
    // process environment is touched.
    if (base_url_matches_in(entries, "user", gateway_base)) {
        base::Result<bool> base_removed =
            remove_user_assignments(scopes, route_base_url, [&](const std::string& value) {
                return is_cleared_assignment(route_base_url, value, gateway_base);
            });
        if (!base_removed) return std::move(base_removed).error();
        // The name is reported only when the removal says it took something out.
        if (*base_removed) result.cleared.emplace_back(route_base_url);
        if (has_entry(entries, route_model, "user")) {
            base::Result<bool> model_removed =
                remove_user_assignments(scopes, route_model, [&](const std::string& value) {
                    return is_cleared_assignment(route_model, value, gateway_base);
                });
            if (!model_removed) return std::move(model_removed).error();
            if (*model_removed) result.cleared.emplace_back(route_model);
        }
    }
    if (base_url_matches_in(entries, "process", gateway_base)) {
        for (const std::string& name : route_variable_names()) {
            // Only variables that were set are unset and reported; the model gets here only
            // because the process base URL matched.
            if (!has_entry(entries, name, "process")) continue;
            process.unset(name);
            result.cleared.push_back(name);
        }
    }
    if (base_url_matches_in(entries, "machine", gateway_base)) {
        result.machine.emplace_back(route_base_url);
        if (has_entry(entries, route_model, "machine")) result.machine.emplace_back(route_model);
    }
    sort_unique(result.cleared);
    sort_unique(result.machine);
    return result;
}

namespace {

// Refuses the whole list at the first entry that does not fit, so the callers write nothing from a
// list that is partly wrong. An empty list passes.
base::Status check_route_entries(const std::vector<EnvironmentVariableEntry>& entries,
                                 const std::string& gateway_base) {
    // Ownership is worked out from the list itself, not from the live environment. A "process"
    // model needs a matching "process" base URL in the same list; one in "user" does not serve it.
    const std::vector<std::string> owned = owned_route_scopes(entries, gateway_base);
    for (const EnvironmentVariableEntry& entry : entries) {
        const bool known_name = entry.name == route_base_url || entry.name == route_model;
        const bool known_scope = entry.scope == "user" || entry.scope == "process";
        // A NUL is refused because environment strings end at the first one, which would cut the
        // value short.
        if (!known_name || !known_scope || entry.value.find('\0') != std::string::npos) {
            return base::invalid_input_error("Codex route backup contains an unsupported value.");
        }
        if (entry.name == route_model && std::find(owned.begin(), owned.end(), entry.scope) == owned.end()) {
            return base::invalid_input_error("Codex model backup has no matching owned gateway.");
        }
        if (entry.name == route_base_url &&
            !route_gateway_matches(gateway_base, util::trimmed(entry.value))) {
            return base::invalid_input_error("Codex route backup does not match the current /v1 gateway.");
        }
    }
    return {};
}

base::Result<std::vector<std::string>> write_route_entries(
    const std::vector<EnvironmentVariableEntry>& entries, platform::ProcessEnvironment& process,
    const EnvironmentScopes& scopes) {
    std::vector<EnvironmentVariableEntry> user_entries;
    std::vector<std::string> restored;
    for (const EnvironmentVariableEntry& entry : entries) {
        if (entry.scope == "user") user_entries.push_back(entry);
    }
    // The user entries are written together in one call, ahead of the process ones, so a failed
    // file write returns with the process environment unchanged. Without user entries the files
    // are not touched.
    if (!user_entries.empty()) {
        if (base::Status written = write_user_assignments(scopes, user_entries); !written)
            return written.error();
    }
    for (const EnvironmentVariableEntry& entry : entries) {
        if (entry.scope != "process") continue;
        process.set(entry.name, entry.value);
        restored.push_back(entry.name);
    }
    for (const EnvironmentVariableEntry& entry : user_entries) restored.push_back(entry.name);
    sort_unique(restored);
    return restored;
}

}  // namespace

base::Result<std::vector<std::string>> restore_route_variables(
    const std::vector<EnvironmentVariableEntry>& entries, const std::string& gateway_base,
    platform::ProcessEnvironment& process, const EnvironmentScopes& scopes) {
    if (base::Status valid = check_route_entries(entries, gateway_base); !valid) return valid.error();
    return write_route_entries(entries, process, scopes);
}

base::Result<RouteUndo> undo_route_clear(const std::vector<EnvironmentVariableEntry>& entries,
                                         const std::string& gateway_base,
                                         platform::ProcessEnvironment& process,
                                         const EnvironmentScopes& scopes) {
    if (base::Status valid = check_route_entries(entries, gateway_base); !valid) return valid.error();
    RouteUndo undo;
    for (const EnvironmentVariableEntry& entry : entries) {
        const std::optional<std::string> now = assigned_value(entry.name, entry.scope, process, scopes);
        // Tested before `left`, so a repeated undo passes over what is already back and does not
        // list it as restored. An unassigned variable is nullopt, which differs from an empty
        // value.
        if (now == entry.value) continue;
        if (now != entry.left) {
            undo.changed_since.push_back(entry);
            continue;
        }
        if (entry.scope == "process") {
            // The check above lets only "process" and "user" through, so the other branch is the
            // user's files.
            process.set(entry.name, entry.value);
        } else if (base::Status written = write_user_assignments(scopes, {entry}); !written) {
            undo.not_written.push_back(RouteNotWritten{entry.name, written.error().message});
            continue;
        }
        undo.restored.push_back(entry.name);
    }
    sort_unique(undo.restored);
    return undo;
}

}  // namespace varnel::purify
