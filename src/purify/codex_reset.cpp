/*
 * Resets Codex's files and route variables so that they no longer lead to the gateway, and undoes
 * such a reset from its backup. A reset previews the file changes, makes a pending backup, saves
 * the variables and a record of the coming change in it, then clears the variables, writes the
 * files and settles the backup. An undo checks the backup in full, restores the files and then the
 * variables. Both hold the same two locks from start to end. The remaining code looks for
 * computer-use paths in config.toml and turns the reports into JSON.
 */
#include "purify/codex_reset.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "clients/backups.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "local_bridge/claude_slots.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/file_undo.hpp"
#include "purify/route_variables.hpp"
#include "purify/undo_record.hpp"
#include "purify/write_ahead.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// Shared by the undo and route_clear_happened. A longer file reads as no text, which the undo
// refuses and route_clear_happened takes as a clear that did happen.
constexpr std::uintmax_t max_route_file_bytes = 16384;
constexpr std::string_view restored_after_clear = "此前环境变量已恢复。";
constexpr std::string_view restored_after_write = "已恢复此前环境变量。";
constexpr std::string_view restore_failed = "自动恢复环境变量失败，请使用净化备份撤销。";

// The entries a reset saves: in the owned scopes, OPENAI_MODEL and an OPENAI_BASE_URL that
// matches the gateway, each with what the clear will leave assigned; sorted by scope, then name.
std::vector<EnvironmentVariableEntry> entries_to_save(const std::vector<EnvironmentVariableEntry>& entries,
                                                      const std::string& gateway_base,
                                                      const EnvironmentScopes& scopes) {
    // Ownership goes by scope because OPENAI_MODEL does not name a gateway itself. If only the
    // user scope is owned, its OPENAI_MODEL is saved and one at machine scope is skipped.
    const std::vector<std::string> owned = owned_route_scopes(entries, gateway_base);
    std::vector<EnvironmentVariableEntry> saved;
    for (const EnvironmentVariableEntry& entry : entries) {
        if (std::find(owned.begin(), owned.end(), entry.scope) == owned.end()) continue;
        const bool model = entry.name == route_model;
        const bool matching_base =
            entry.name == route_base_url && route_gateway_matches(gateway_base, util::trimmed(entry.value));
        if (!model && !matching_base) continue;
        saved.push_back(entry);
        // `left` is set on the copy just added, so the caller's list stays as it was read. The
        // other scopes keep the `left` they came with.
        if (entry.scope == "user")
            saved.back().left = user_value_left_by_clear(scopes, entry.name, gateway_base);
    }
    std::stable_sort(saved.begin(), saved.end(),
                     [](const EnvironmentVariableEntry& a, const EnvironmentVariableEntry& b) {
                         if (a.scope != b.scope) return a.scope < b.scope;
                         return a.name < b.name;
                     });
    return saved;
}

// Tries to put the variables back and only picks the sentence that ends the caller's error
// message. A failed restore changes that sentence and is not returned as an error, so the failure
// that started the rollback is still the one reported.
std::string_view rollback_note(PurifyContext& context, const std::vector<EnvironmentVariableEntry>& saved,
                               std::string_view restored_note) {
    base::Result<std::vector<std::string>> restored = restore_route_variables(
        saved, context.endpoints.gateway_base, context.process_environment, context.scopes);
    return restored ? restored_note : restore_failed;
}

// Either the name or the command is enough, in any ASCII case: a server named "desk" whose command
// is "/opt/Computer/run" counts. A command that is missing or not a string does not match.
bool is_computer_use_server(const std::string& name, const toml::table& server) {
    if (util::ascii_lower(name).find("computer") != std::string::npos) return true;
    const std::optional<std::string> command = server["command"].value<std::string>();
    return command && util::ascii_lower(*command).find("computer") != std::string::npos;
}

// The error-code overload keeps a path that cannot be examined from throwing, and such a path
// counts as not existing. A directory gives false as well.
bool is_existing_file(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(fs::path(path), error) && !error;
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
nlohmann::ordered_json write_paths(const std::vector<ComputerUsePath>& paths) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ComputerUsePath& path : paths) {
        nlohmann::ordered_json entry;
        entry["source"] = path.source;
        entry["path"] = path.path;
        entry["exists"] = path.exists;
        out.push_back(std::move(entry));
    }
    return out;
}

// A failed scan becomes a warning: by now the reset's own work is done, and an error here would
// make it look as if it had failed.
void add_computer_use_paths(CodexResetReport& report) {
    base::Result<std::vector<ComputerUsePath>> computer_use = scan_computer_use_paths();
    if (computer_use) {
        report.computer_use_paths = std::move(computer_use).value();
    } else {
        report.warnings.push_back("Computer Use path check failed: " + computer_use.error().message);
    }
}

// What the clear would report at machine scope, which it never changes.
std::vector<std::string> machine_route_variables(const std::vector<EnvironmentVariableEntry>& entries,
                                                 const std::string& gateway_base) {
    // OPENAI_MODEL is listed only beside a machine-scope OPENAI_BASE_URL that matches the gateway.
    // A machine with OPENAI_MODEL alone gives an empty list.
    std::vector<std::string> machine;
    auto at_machine = [&](const std::string& name, bool matching) {
        return std::any_of(entries.begin(), entries.end(), [&](const EnvironmentVariableEntry& entry) {
            return entry.scope == "machine" && entry.name == name &&
                   (!matching || route_gateway_matches(gateway_base, util::trimmed(entry.value)));
        });
    };
    if (at_machine(std::string(route_base_url), true)) {
        machine.emplace_back(route_base_url);
        if (at_machine(std::string(route_model), false)) machine.emplace_back(route_model);
    }
    return machine;
}

// What the reset will change in each file, so that its undo writes back only that: made from the
// texts it writes and saved before it writes them. The write refuses a file that no longer hashes
// as the preview read it (`was`), so the backup's copy is what the reset started from. A file the
// reset has not written yet reads as still before it, which its undo leaves as it is.
// The variables the reset will clear are part of its record too, under the file that saves them:
// a backup whose files were left as they were still undoes a clear, so it is kept.
base::Status record_reset_ahead(const std::string& backup_id, const clients::ConfigPreview& removal,
                                const std::vector<EnvironmentVariableEntry>& saved) {
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup_id);
    if (!manifest) return manifest.error();
    const fs::path folder = clients::config_backups_dir() / backup_id;
    nlohmann::json record = nlohmann::json::object();
    auto add = [&](const std::string& target, const std::optional<std::string>& copy_name) {
        const auto written =
            std::find_if(removal.files.begin(), removal.files.end(),
                         [&](const clients::PreviewFile& file) { return file.path == target; });
        // A backed-up file that the preview does not write still gets an entry, marked unchanged,
        // so the record covers each target of the backup.
        if (written == removal.files.end()) {
            record[target] = {{"file", {{"changed", false}}}};
            return;
        }
        std::optional<std::string> before;
        if (copy_name) {
            base::Result<std::optional<std::string>> copy = util::read_own_copy(folder / *copy_name);
            if (copy && copy->has_value()) before = std::move(**copy);
        }
        nlohmann::json entry = file_record_from_texts(target, FileTexts{before, written->content});
        // `was` is null when the preview holds no hash of the old file, which keeps that case
        // apart from any real hash.
        entry["was"] = written->before_hash ? nlohmann::json(*written->before_hash) : nlohmann::json();
        record[target] = std::move(entry);
    };
    for (const clients::BackupFile& file : manifest->files) add(file.target, file.backup_name);
    // These targets had no file when the backup was made. They have no copy to read, so their
    // entry has only the new text and no text before it.
    for (const std::string& target : manifest->absent_targets) add(target, std::nullopt);
    if (!saved.empty()) {
        nlohmann::json names = nlohmann::json::array();
        // Written as scope and name, such as "user:OPENAI_MODEL", so one name set in two scopes
        // gives two items. The values are not repeated here; they stay in the file this entry is
        // keyed by.
        for (const EnvironmentVariableEntry& entry : saved) names.push_back(entry.scope + ":" + entry.name);
        record[clients::path_text(folder / route_environment_file_name)] = {{"variables", std::move(names)}};
    }
    manifest->changes = std::move(record);
    return clients::save_backup_manifest(*manifest);
}

std::string route_variable_left_out(const EnvironmentVariableEntry& entry) {
    return "未恢复环境变量 " + entry.name + "：之后它又被设为其他值，已保持现状。";
}

std::string route_variable_not_written(const RouteNotWritten& variable) {
    return "未恢复环境变量 " + variable.name + "：" + variable.reason;
}

// Once the clear is done, the record says so: a kill after it leaves a record whose variables were
// cleared whatever their scope. Not saved: the next start finds the user's files changed.
void note_route_clear_done(const std::string& backup_id) {
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup_id);
    // Each check that fails returns quietly. Without the mark, route_clear_happened still has an
    // answer, by comparing the saved values with the present ones.
    if (!manifest || !manifest->changes || !manifest->changes->is_object()) return;
    const std::string key =
        clients::path_text(clients::config_backups_dir() / backup_id / route_environment_file_name);
    // The key is built exactly as record_reset_ahead builds it, or the entry would not be found.
    // There is no such entry when the reset saved no variables.
    const auto entry = manifest->changes->find(key);
    if (entry == manifest->changes->end() || !entry->is_object()) return;
    (*entry)["cleared"] = true;
    (void)clients::save_backup_manifest(*manifest);
}

// The backup is offered once its record is complete: at the end of the reset, whatever its outcome,
// or at the next start after a kill.
void settle_reset_backup(const std::string& backup_id) {
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup_id);
    // The result of settling is dropped because the outcome of the reset is already decided. A
    // backup that is no longer pending is left alone.
    if (manifest && manifest->record_pending) (void)settle_operation_record(*manifest);
}

// The files written as the preview says, without a write intent: the reset's record, on the disk
// before the first write, stands for it, so a kill leaves an undo of only the reset's change rather
// than a roll-back of whole files over what Codex may write before the next start.
base::Result<clients::ApplyOutcome> write_reset_files(const clients::ConfigPreview& removal,
                                                      const clients::WriteStepObserver& observer) {
    const std::vector<clients::ConfigPreview> batch = {removal};
    // Both checks run before the first write, so a batch that either of them refuses changes no
    // file.
    if (base::Status valid = clients::check_preview_batch(batch); !valid) return valid.error();
    if (base::Status files = clients::check_batch_files(batch); !files) return files.error();
    clients::BatchRollback rollback;
    return clients::write_config_batch(batch, observer, rollback);
}

// The order is what makes the reset undoable: the saved values, then the record, then the clear,
// then the files. A failure in either of the first two returns at once, so a reset that could not
// store its undo has changed no variable and no Codex file. The report is the caller's and is
// filled in as the steps succeed.
base::Result<CodexResetReport> write_reset(PurifyContext& context, const clients::WriteStepObserver& observer,
                                           const clients::ConfigPreview& removal,
                                           const std::vector<EnvironmentVariableEntry>& saved,
                                           CodexResetReport& report) {
    const std::string& gateway = context.endpoints.gateway_base;
    const fs::path route_file =
        clients::config_backups_dir() / report.backup_id / route_environment_file_name;
    // Written even when `saved` is empty, because the undo reads this file before it restores
    // anything.
    if (base::Status written = util::atomic_write(route_file, write_environment_entries(saved)); !written)
        return written.error();
    if (base::Status recorded = record_reset_ahead(report.backup_id, removal, saved); !recorded)
        return recorded.error();
    clients::report_step(observer, "record ahead");

    base::Result<ClearResult> cleared =
        clear_route_variables(gateway, context.process_environment, context.scopes);
    if (!cleared) {
        // A failed clear returns no list of what it cleared, so the rollback is given all the
        // saved entries.
        const std::string_view note = rollback_note(context, saved, restored_after_clear);
        return base::tool_failure(fmt::format("Codex 环境变量净化失败：{}。备份编号：{}。{}",
                                              cleared.error().message, report.backup_id, note));
    }
    // The mark is set only when something was cleared, because route_clear_happened takes it as
    // proof and then compares no values.
    if (!cleared->cleared.empty()) note_route_clear_done(report.backup_id);
    clients::report_step(observer, "route variables cleared");
    // There may be no files to write, when only the variables name the gateway. The clear is then
    // the whole change and `changed_files` is not filled in.
    if (!removal.files.empty()) {
        base::Result<clients::ApplyOutcome> applied = write_reset_files(removal, observer);
        if (!applied) {
            // The variables are already cleared at this point, so they are put back; otherwise a
            // failed write would leave the reset half done.
            const std::string_view note = rollback_note(context, saved, restored_after_write);
            return base::tool_failure(fmt::format("Codex 配置写入失败：{}。备份编号：{}。{}",
                                                  applied.error().message, report.backup_id, note));
        }
        report.changed_files = applied->written_files;
    }
    report.cleared_route_variables = cleared->cleared;
    report.machine_route_variables = cleared->machine;
    return report;
}

base::Result<CodexResetReport> reset_locked(PurifyContext& context,
                                            const clients::WriteStepObserver& observer) {
    const clients::CodexPaths paths = clients::codex_home_paths();
    const std::string& gateway = context.endpoints.gateway_base;
    const clients::ClientContext client_context =
        clients::build_client_context(context.endpoints, "", "", bridge::default_claude_desktop_models());
    base::Result<clients::ConfigPreview> removal =
        clients::preview_client_removal(client_id::codex_desktop, client_context);
    if (!removal) return std::move(removal).error();

    // Read once, before anything changes. The same list decides what to save and, when there is
    // nothing to reset, what to report at machine scope.
    const std::vector<EnvironmentVariableEntry> found =
        read_environment_variables(route_variable_names(), context.process_environment, context.scopes);
    const std::vector<EnvironmentVariableEntry> saved = entries_to_save(found, gateway, context.scopes);
    CodexResetReport report;
    // A variable is cleared only where a saved OPENAI_BASE_URL names the gateway: with no file to
    // change and nothing saved, the reset changes nothing and leaves no backup to undo.
    if (removal->files.empty() && saved.empty()) {
        // The clear does not run on this path, so its machine-scope list is worked out from the
        // variables just read.
        report.machine_route_variables = machine_route_variables(found, gateway);
        add_computer_use_paths(report);
        return report;
    }

    // The backup covers all three Codex files, whichever of them the preview changes.
    // record_reset_ahead marks the others as unchanged.
    base::Result<clients::BackupManifest> backup = clients::create_pending_config_backup(
        client_id::codex_desktop, {paths.config, paths.auth, paths.model_catalog}, "pre-reset", observer);
    if (!backup) return std::move(backup).error();
    // Set before the write, since write_reset builds its paths and its error messages from this
    // id.
    report.backup_id = backup->id;
    base::Result<CodexResetReport> written = write_reset(context, observer, *removal, saved, report);
    // Comes before the check of `written`, so that a reset that failed also leaves a settled
    // backup.
    settle_reset_backup(report.backup_id);
    if (!written) return written;
    // Scanned after the writes, so the paths are those of config.toml as the reset leaves it.
    add_computer_use_paths(report);
    return report;
}

// All checks, and the parsing of the saved variables, come before the first restore, so a backup
// refused by one of them changes nothing. The files go first and their failure ends the undo with
// the variables untouched. Once the files are back, trouble with the variables is only a warning.
base::Result<CodexResetUndoReport> undo_locked(PurifyContext& context, const std::string& backup_id) {
    // The id is checked before it is used as part of a path.
    if (base::Status valid = clients::check_backup_id(backup_id); !valid) return valid.error();
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup_id);
    if (!manifest) return std::move(manifest).error();
    if (!is_codex_reset_backup(*manifest)) {
        return base::invalid_input_error("所选备份不是VarnelAI创建的 Codex 净化备份。");
    }
    const clients::CodexPaths paths = clients::codex_home_paths();
    // Only the three paths Codex uses now are accepted, compared whole. A backup whose files
    // belong to a different Codex home is therefore refused, even when the file names are the
    // same.
    for (const clients::BackupFile& file : manifest->files) {
        const fs::path target(file.target);
        if (target != paths.config && target != paths.auth && target != paths.model_catalog) {
            return base::invalid_input_error("Codex 净化备份包含范围外的文件，已拒绝还原。");
        }
    }
    const fs::path route_file = clients::config_backups_dir() / backup_id / route_environment_file_name;
    // Read only as a regular file within its limit, never waiting on a FIFO.
    base::Result<std::optional<std::string>> text = util::read_file_limited(route_file, max_route_file_bytes);
    if (!text) return std::move(text).error();
    if (!text->has_value()) return base::invalid_input_error("Codex 路由备份文件过大，已拒绝还原。");
    base::Result<std::vector<EnvironmentVariableEntry>> entries = read_environment_entries(**text);
    if (!entries) {
        // The parser's message is kept, but the error is given the configuration code.
        return base::new_command_error(base::ErrorCode::configuration, entries.error().message);
    }
    // The owners passed here make the restore work from the reset's record for Codex, instead of
    // copying whole files back.
    base::Result<clients::RestoreOutcome> restored_files = clients::restore_config_backup(
        backup_id, std::string(client_id::codex_desktop), codex_reset_undo_owners());
    if (!restored_files) return std::move(restored_files).error();
    CodexResetUndoReport report;
    report.restored_files = std::move(restored_files->files);
    report.partial_files = std::move(restored_files->partial_files);
    report.warnings = std::move(restored_files->warnings);
    // A variable can be restored, left alone because it was set to something else since, or fail
    // to be written. The last two each add a warning with the variable's name, and the undo still
    // succeeds.
    base::Result<RouteUndo> restored = undo_route_clear(*entries, context.endpoints.gateway_base,
                                                        context.process_environment, context.scopes);
    if (restored) {
        report.restored_route_variables = std::move(restored->restored);
        for (const EnvironmentVariableEntry& entry : restored->changed_since)
            report.warnings.push_back(route_variable_left_out(entry));
        for (const RouteNotWritten& variable : restored->not_written)
            report.warnings.push_back(route_variable_not_written(variable));
    } else {
        report.warnings.push_back("配置文件已还原，但路由环境变量未能全部恢复：" + restored.error().message);
    }
    return report;
}

}  // namespace

// Both parts must match: the target says whose backup it is, and the reason sets a reset's backup
// apart from others of the same client, such as "restore-safety".
bool is_codex_reset_backup(const clients::BackupManifest& manifest) {
    return manifest.target == client_id::codex_desktop && manifest.reason == "pre-reset";
}

// Tells whether the reset behind this record got as far as clearing variables. The mark set after
// the clear settles it; without the mark the saved values are compared with the present ones. When
// the saved file cannot be read or parsed the answer is yes, the cautious one for a backup that
// may still have a clear to undo.
bool route_clear_happened(const fs::path& route_file, const nlohmann::json& entry) {
    if (entry.value("cleared", false) == true) return true;
    base::Result<std::optional<std::string>> text = util::read_file_limited(route_file, max_route_file_bytes);
    if (!text || !text->has_value()) return true;
    base::Result<std::vector<EnvironmentVariableEntry>> saved = read_environment_entries(**text);
    if (!saved) return true;
    const EnvironmentScopes scopes = default_environment_scopes();
    // An empty process environment will do, because the scope test below lets only user-scope
    // variables reach assigned_value.
    const platform::ProcessEnvironment unused{std::map<std::string, std::string>{}};
    // One differing variable is enough. With "x" saved, a present value of "x" means it was not
    // cleared, while no value or "y" counts as cleared, whoever changed it.
    return std::any_of(saved->begin(), saved->end(), [&](const EnvironmentVariableEntry& variable) {
        return variable.scope == "user" &&
               assigned_value(variable.name, variable.scope, unused, scopes) != variable.value;
    });
}

// A reset's backup counts even without a record. A "restore-safety" backup of Codex counts only
// when it carries one, and the record must be a JSON object.
bool is_recorded_codex_backup(const clients::BackupManifest& manifest) {
    if (is_codex_reset_backup(manifest)) return true;
    return manifest.target == client_id::codex_desktop && manifest.reason == "restore-safety" &&
           manifest.changes && manifest.changes->is_object();
}

// Starts from the ordinary owners and replaces hooks on the Codex entry alone, so other clients'
// backups are restored as usual.
clients::BackupOwners codex_reset_undo_owners() {
    clients::BackupOwners owners = clients::client_backup_owners();
    for (clients::BackupOwner& owner : owners) {
        if (owner.id != client_id::codex_desktop) continue;
        owner.put_back = [](const clients::BackupManifest& manifest, const clients::BackupFile& file,
                            const fs::path& copy) { return put_back_recorded_file(manifest, file, copy); };
        owner.restore_leaves_alone = recorded_as_unchanged;
        owner.check_record = check_operation_record;
        owner.keeps_absent = keeps_created_file;
        // What the undo itself changes is recorded ahead of each write, as the reset's own change is.
        owner.record_ahead = start_undo_record;
    }
    return owners;
}

// The keys keep the order in which they are set here. A reset that found nothing to change sets no
// backup id, yet the key is still written.
nlohmann::ordered_json write_codex_reset_report(const CodexResetReport& report) {
    nlohmann::ordered_json out;
    out["backupId"] = report.backup_id;
    out["changedFiles"] = report.changed_files;
    out["clearedRouteVariables"] = report.cleared_route_variables;
    out["machineRouteVariables"] = report.machine_route_variables;
    out["computerUsePaths"] = write_paths(report.computer_use_paths);
    out["warnings"] = report.warnings;
    return out;
}

// A variable that was not restored has no key of its own here; it shows only as a line in the
// warnings.
nlohmann::ordered_json write_codex_reset_undo_report(const CodexResetUndoReport& report) {
    nlohmann::ordered_json out;
    out["restoredFiles"] = report.restored_files;
    out["partialFiles"] = report.partial_files;
    out["restoredRouteVariables"] = report.restored_route_variables;
    out["warnings"] = report.warnings;
    return out;
}

// The context's lock is taken first and the client write lock second, the same order as in the
// undo, so the two cannot each hold one and wait for the other. Both are held until the return,
// which covers the preview, the backup and the writes.
base::Result<CodexResetReport> reset_codex_environment(PurifyContext& context,
                                                       const clients::WriteStepObserver& observer) {
    std::lock_guard guard(context.config_operation_lock);
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes();
    if (!writer) return std::move(writer).error();
    return reset_locked(context, observer);
}

// Sharing both locks with the reset means that an undo on the same context waits until a running
// reset has settled its backup.
base::Result<CodexResetUndoReport> undo_codex_environment_reset(PurifyContext& context,
                                                                const std::string& backup_id) {
    std::lock_guard guard(context.config_operation_lock);
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes();
    if (!writer) return std::move(writer).error();
    return undo_locked(context, backup_id);
}

// Spaces and double quotes around the text are ignored for the test. "/opt/run" in quotes passes,
// "node" fails for want of a slash, and "--config=/etc/x" fails because a leading dash marks an
// option, even with a path inside it.
bool looks_like_path(std::string_view text) {
    std::string_view candidate = util::trim(text);
    while (!candidate.empty() && candidate.front() == '"') candidate.remove_prefix(1);
    while (!candidate.empty() && candidate.back() == '"') candidate.remove_suffix(1);
    if (candidate.empty() || candidate.front() == '-') return false;
    return candidate.find('/') != std::string_view::npos || candidate.find('\\') != std::string_view::npos;
}

base::Result<std::vector<ComputerUsePath>> scan_computer_use_paths() {
    base::Result<toml::table> root = clients::read_codex_config_toml(clients::codex_home_paths().config);
    if (!root) return std::move(root).error();
    std::vector<ComputerUsePath> paths;
    const toml::table* servers = (*root)["mcp_servers"].as_table();
    // No `mcp_servers`, or one that is not a table, gives an empty list and not an error.
    if (servers == nullptr) return paths;
    for (const auto& [key, node] : *servers) {
        const toml::table* server = node.as_table();
        const std::string name(key.str());
        if (server == nullptr || !is_computer_use_server(name, *server)) continue;
        if (const std::optional<std::string> command = (*server)["command"].value<std::string>();
            command && looks_like_path(*command)) {
            // `exists` is only a placeholder here; it is filled in at the end for the paths that
            // remain.
            paths.push_back(ComputerUsePath{fmt::format("mcp_servers.{}.command", name), *command, false});
        }
        if (const toml::array* args = (*server)["args"].as_array()) {
            for (std::size_t index = 0; index < args->size(); ++index) {
                // An argument that is not a string is skipped but still counted, so "args[2]" in a
                // source is the position in the file's own array.
                const std::optional<std::string> arg = (*args)[index].value<std::string>();
                if (!arg || !looks_like_path(*arg)) continue;
                paths.push_back(
                    ComputerUsePath{fmt::format("mcp_servers.{}.args[{}]", name, index), *arg, false});
            }
        }
    }
    // Sources are compared as text: a server's "args" come before its "command", and "args[10]"
    // comes before "args[2]".
    std::stable_sort(paths.begin(), paths.end(),
                     [](const ComputerUsePath& a, const ComputerUsePath& b) { return a.source < b.source; });
    auto last =
        std::unique(paths.begin(), paths.end(), [](const ComputerUsePath& a, const ComputerUsePath& b) {
            return util::equals_ignore_ascii_case(a.path, b.path);
        });
    paths.erase(last, paths.end());
    for (ComputerUsePath& path : paths) path.exists = is_existing_file(path.path);
    return paths;
}

}  // namespace varnel::purify
