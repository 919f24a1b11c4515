#include "purify/environment_scopes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "purify/environment_files.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> machine_files(const EnvironmentScopes& scopes) {
    std::vector<fs::path> files{scopes.machine_file};
    for (fs::path& file : environment_conf_files(scopes.machine_dir)) files.push_back(std::move(file));
    return files;
}

base::Result<EnvironmentVariableEntry> read_entry(const util::JsonNode& node) {
    util::RecordReader r(node, "EnvironmentVariableEntry", {{"name"}, {"scope"}, {"value"}},
                         util::ArrayForm::accepted);
    EnvironmentVariableEntry entry;
    r.required("name", entry.name);
    r.required("scope", entry.scope);
    r.required("value", entry.value);
    if (!r.ok()) return r.error();
    return entry;
}

}  // namespace

std::vector<EnvironmentVariableEntry> read_environment_variables(const std::vector<std::string>& names,
                                                                 const platform::ProcessEnvironment& process,
                                                                 const EnvironmentScopes& scopes) {
    // Each scope's files are read once, whatever the number of names.
    const std::map<std::string, std::string> user =
        assignments_in_force(environment_conf_files(scopes.user_dir));
    const std::map<std::string, std::string> machine = assignments_in_force(machine_files(scopes));
    std::vector<EnvironmentVariableEntry> entries;
    for (const std::string& name : names) {
        const std::optional<std::string> values[] = {process.get(name), effective_value(user, name),
                                                     effective_value(machine, name)};
        const char* scope_names[] = {"process", "user", "machine"};
        for (int scope = 0; scope < 3; ++scope) {
            if (values[scope] && !util::is_blank(*values[scope])) {
                entries.push_back(EnvironmentVariableEntry{name, scope_names[scope], *values[scope]});
            }
        }
    }
    return entries;
}

namespace {

// Whether the user's folder, read as the session reads it, holds `expected` for every name but
// `ignored`.
bool reads_as_expected(const EnvironmentScopes& scopes, const std::map<std::string, std::string>& expected,
                       std::string_view ignored = {}) {
    std::map<std::string, std::string> actual = assignments_in_force(environment_conf_files(scopes.user_dir));
    std::map<std::string, std::string> wanted = expected;
    if (!ignored.empty()) {
        actual.erase(std::string(ignored));
        wanted.erase(std::string(ignored));
    }
    return actual == wanted;
}

// Puts a file back as it was before a write that did not read back as meant. Where that fails too,
// the file holds the refused text, and the failure says so.
base::CommandError refuse_write(const fs::path& file, const std::optional<std::string>& previous) {
    const std::string refused =
        "The environment assignments did not read back as written in " + file.string();
    base::Status put_back;
    if (previous) {
        put_back = util::atomic_write(file, *previous, 0644);
    } else {
        std::error_code error;
        fs::remove(file, error);
        if (error) put_back = base::command_error_from_io(error);
    }
    if (!put_back) {
        return base::tool_failure(refused +
                                  ", and putting the file back failed: " + put_back.error().message);
    }
    return base::tool_failure(refused + "; the file was left as it was.");
}

}  // namespace

base::Result<bool> remove_user_assignments(const EnvironmentScopes& scopes, const std::string& name,
                                           const std::function<bool(const std::string& value)>& remove) {
    const std::map<std::string, std::string> before =
        assignments_in_force(environment_conf_files(scopes.user_dir));
    bool removed_any = false;
    for (const fs::path& file : environment_conf_files(scopes.user_dir)) {
        base::Result<std::string> text = util::read_file(file);
        if (!text) return std::move(text).error();
        std::string kept;
        std::size_t copied = 0;
        bool removed_here = false;
        for (const EnvironmentAssignment& assignment : parse_environment_assignments(*text)) {
            if (assignment.name != name || !remove(assignment.value)) continue;
            kept.append(*text, copied, assignment.begin - copied);
            copied = assignment.end;
            removed_here = true;
        }
        if (!removed_here) continue;
        kept.append(*text, copied, std::string::npos);
        if (base::Status written = util::atomic_write(file, kept, 0644); !written) return written.error();
        // Taking lines out must not change what any other line assigns.
        if (!reads_as_expected(scopes, before, name)) return refuse_write(file, *text);
        removed_any = true;
    }
    return removed_any;
}

base::Status write_user_assignments(const EnvironmentScopes& scopes,
                                    const std::vector<EnvironmentVariableEntry>& entries) {
    std::error_code error;
    fs::create_directories(scopes.user_dir, error);
    if (error) return base::command_error_from_io(error);
    const fs::path own = scopes.user_dir / own_environment_file_name;
    std::optional<std::string> previous;
    if (fs::exists(own, error)) {
        base::Result<std::string> existing = util::read_file(own);
        if (!existing) return std::move(existing).error();
        previous = std::move(existing).value();
    }
    std::map<std::string, std::string> expected =
        assignments_in_force(environment_conf_files(scopes.user_dir));
    // The file holds assignments only, each written whole by us: whatever someone else left in it
    // (an open quote, a trailing backslash, a comment that continues) cannot run into the next line.
    std::string text;
    for (const EnvironmentAssignment& assignment : parse_environment_assignments(previous.value_or(""))) {
        const bool replaced =
            std::any_of(entries.begin(), entries.end(),
                        [&](const EnvironmentVariableEntry& entry) { return entry.name == assignment.name; });
        if (!replaced) text += format_environment_assignment(assignment.name, assignment.value);
    }
    for (const EnvironmentVariableEntry& entry : entries) {
        text += format_environment_assignment(entry.name, entry.value);
        expected[entry.name] = entry.value;
    }
    if (base::Status written = util::atomic_write(own, text, 0644); !written) return written;
    // Every assignment meant is in force (no later file overrides it) and every other is unchanged.
    if (!reads_as_expected(scopes, expected)) return refuse_write(own, previous);
    return {};
}

std::string write_environment_entries(const std::vector<EnvironmentVariableEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const EnvironmentVariableEntry& entry : entries) {
        nlohmann::ordered_json object;
        object["name"] = entry.name;
        object["scope"] = entry.scope;
        object["value"] = entry.value;
        out.push_back(std::move(object));
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<std::vector<EnvironmentVariableEntry>> read_environment_entries(std::string_view text) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    return util::read_list(document->root(), read_entry);
}

}  // namespace varnel::purify
