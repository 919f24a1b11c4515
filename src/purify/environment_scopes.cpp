#include "purify/environment_scopes.hpp"

#include <algorithm>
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
    const std::vector<fs::path> user_files = environment_conf_files(scopes.user_dir);
    const std::vector<fs::path> system_files = machine_files(scopes);
    std::vector<EnvironmentVariableEntry> entries;
    for (const std::string& name : names) {
        const std::optional<std::string> values[] = {process.get(name), effective_value(user_files, name),
                                                     effective_value(system_files, name)};
        const char* scope_names[] = {"process", "user", "machine"};
        for (int scope = 0; scope < 3; ++scope) {
            if (values[scope] && !util::is_blank(*values[scope])) {
                entries.push_back(EnvironmentVariableEntry{name, scope_names[scope], *values[scope]});
            }
        }
    }
    return entries;
}

base::Result<bool> remove_user_assignments(const EnvironmentScopes& scopes, const std::string& name,
                                           const std::function<bool(const std::string& value)>& remove) {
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
    std::string text;
    if (fs::exists(own, error)) {
        base::Result<std::string> existing = util::read_file(own);
        if (!existing) return std::move(existing).error();
        text = std::move(existing).value();
    }
    std::string kept;
    std::size_t copied = 0;
    for (const EnvironmentAssignment& assignment : parse_environment_assignments(text)) {
        const bool replaced =
            std::any_of(entries.begin(), entries.end(),
                        [&](const EnvironmentVariableEntry& entry) { return entry.name == assignment.name; });
        if (!replaced) continue;
        kept.append(text, copied, assignment.begin - copied);
        copied = assignment.end;
    }
    kept.append(text, copied, std::string::npos);
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    for (const EnvironmentVariableEntry& entry : entries)
        kept += format_environment_assignment(entry.name, entry.value);
    return util::atomic_write(own, kept, 0644);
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
