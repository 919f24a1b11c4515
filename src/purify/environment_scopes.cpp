#include "purify/environment_scopes.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "purify/environment_files.hpp"
#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/file_edit.hpp"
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
    util::RecordReader r(node, "EnvironmentVariableEntry", {{"name"}, {"scope"}, {"value"}, {"left"}},
                         util::ArrayForm::accepted);
    EnvironmentVariableEntry entry;
    r.required("name", entry.name);
    r.required("scope", entry.scope);
    r.required("value", entry.value);
    r.optional("left", entry.left);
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

std::optional<std::string> assigned_value(const std::string& name, const std::string& scope,
                                          const platform::ProcessEnvironment& process,
                                          const EnvironmentScopes& scopes) {
    if (scope == "process") return process.get(name);
    if (scope != "user") return std::nullopt;
    return effective_value(environment_conf_files(scopes.user_dir), name);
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

constexpr std::string_view earlier_text_ending = ".before-varnelai";

// The file's earlier text under a second name in its folder, for as long as a write of it is not
// settled: a put-back that fails then still leaves that text on disk. A hard link costs no space and
// keeps what the write's rename replaces; a name without ".conf" is never read by the session. Until
// it is left for the user, it has the hidden name of an interrupted write, so that one a kill left is
// removed at the next start (remove_interrupted_environment_writes).
class EarlierText {
public:
    explicit EarlierText(const fs::path& file) : file_(file) {
        fs::path named = file;
        named += std::string(earlier_text_ending);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::optional<std::string> random = util::random_bytes(6);
            if (!random) return;
            const fs::path candidate = file.parent_path() / ("." + named.filename().string() + ".tmp-" +
                                                             util::to_hex_lower(*random));
            std::error_code error;
            fs::create_hard_link(file, candidate, error);
            if (error == std::errc::file_exists) continue;
            // A folder where links cannot be made gets a plain copy.
            if (error) fs::copy_file(file, candidate, error);
            if (error == std::errc::file_exists) continue;
            if (error) {
                std::error_code ignored;
                fs::remove(candidate, ignored);
                return;
            }
            kept_ = candidate;
            return;
        }
    }
    EarlierText(const EarlierText&) = delete;
    EarlierText& operator=(const EarlierText&) = delete;
    ~EarlierText() {
        std::error_code error;
        if (!kept_.empty()) fs::remove(kept_, error);
    }

    // Where the earlier text stays after this object is gone, under a name the user reads; none
    // when no copy could be made. A copy an earlier failure left (and named) is never replaced:
    // the next free name is taken.
    std::optional<fs::path> leave() {
        if (kept_.empty()) return std::nullopt;
        for (int attempt = 1; attempt <= 100; ++attempt) {
            fs::path candidate = file_;
            candidate += std::string(earlier_text_ending);
            if (attempt > 1) candidate += "-" + std::to_string(attempt);
            std::error_code error;
            fs::create_hard_link(kept_, candidate, error);
            if (error == std::errc::file_exists) continue;
            if (error) fs::copy_file(kept_, candidate, error);
            if (error == std::errc::file_exists) continue;
            if (error) return kept_hidden();
            fs::remove(kept_, error);
            kept_.clear();
            return candidate;
        }
        return kept_hidden();
    }

private:
    // No second name could be given: the hidden one stays, and is named.
    std::optional<fs::path> kept_hidden() {
        fs::path hidden = std::move(kept_);
        kept_.clear();
        return hidden;
    }

    fs::path file_;
    fs::path kept_;
};

// Puts a file back as it was before a write that did not read back as meant. Where that fails too,
// the file holds the refused text, and the failure says so and where the earlier text is.
base::CommandError refuse_write(const fs::path& file, const std::optional<std::string>& previous,
                                EarlierText* earlier) {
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
    if (put_back) return base::tool_failure(refused + "; the file was put back as it was.");
    std::string message = refused + ", and putting the file back failed: " + put_back.error().message;
    if (earlier) {
        const std::optional<fs::path> kept = earlier->leave();
        message += kept ? "; its earlier text is kept in " + kept->string()
                        : "; no copy of its earlier text could be kept";
    }
    return base::tool_failure(message);
}

}  // namespace

base::Result<bool> remove_user_assignments(const EnvironmentScopes& scopes, const std::string& name,
                                           const std::function<bool(const std::string& value)>& remove) {
    const std::map<std::string, std::string> before =
        assignments_in_force(environment_conf_files(scopes.user_dir));
    bool removed_any = false;
    for (const fs::path& file : environment_conf_files(scopes.user_dir)) {
        if (base::Result<std::string> readable = util::read_file(file); !readable)
            return std::move(readable).error();
        // Made on the file as it is at the moment of writing: another program's line added meanwhile stays.
        util::GuardedEdit edit;
        edit.edit = [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
            if (!text) return std::optional<std::string>();
            std::string kept;
            std::size_t copied = 0;
            bool removed_here = false;
            for (const EnvironmentAssignment& assignment : parse_environment_assignments(*text)) {
                if (assignment.name != name || !remove(assignment.value)) continue;
                kept.append(*text, copied, assignment.begin - copied);
                copied = assignment.end;
                removed_here = true;
            }
            if (!removed_here) return std::optional<std::string>();
            kept.append(*text, copied, std::string::npos);
            return std::optional<std::string>(std::move(kept));
        };
        edit.new_file_mode = 0644;
        EarlierText earlier(file);
        base::Result<util::EditResult> written = util::edit_client_file(file, edit);
        if (!written) return std::move(written).error();
        if (written->outcome == util::EditOutcome::kept_changing)
            return base::tool_failure(util::kept_changing_message(file));
        if (written->outcome != util::EditOutcome::written) continue;
        // Taking lines out must not change what any other line assigns.
        if (!reads_as_expected(scopes, before, name)) return refuse_write(file, written->before, &earlier);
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
    std::optional<EarlierText> earlier;
    if (previous) earlier.emplace(own);
    if (base::Status written = util::atomic_write(own, text, 0644); !written) return written;
    // Every assignment meant is in force (no later file overrides it) and every other is unchanged.
    if (!reads_as_expected(scopes, expected))
        return refuse_write(own, previous, earlier ? &*earlier : nullptr);
    return {};
}

void remove_interrupted_environment_writes(const EnvironmentScopes& scopes) {
    // Only the names we make: ".<name>.conf.tmp-<hex>" of a write, ".<name>.conf.before-varnelai.tmp-<hex>"
    // of an earlier text; each handed to the one remover of interrupted writes as its target.
    std::vector<fs::path> targets;
    std::error_code error;
    for (fs::directory_iterator it(scopes.user_dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::size_t marker = name.rfind(".tmp-");
        if (!name.starts_with(".") || marker == std::string::npos) continue;
        const std::string target = name.substr(1, marker - 1);
        if (target.ends_with(".conf") ||
            target.ends_with(std::string(".conf") + std::string(earlier_text_ending)))
            targets.push_back(scopes.user_dir / target);
    }
    if (!targets.empty()) util::remove_interrupted_writes_of(targets);
}

std::string write_environment_entries(const std::vector<EnvironmentVariableEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const EnvironmentVariableEntry& entry : entries) {
        nlohmann::ordered_json object;
        object["name"] = entry.name;
        object["scope"] = entry.scope;
        object["value"] = entry.value;
        if (entry.left) object["left"] = *entry.left;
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
