/*
 * Builds the record of an operation's changes, saves it in the backup's manifest before each
 * write, and afterwards compares it with the disk to drop what never happened. While the operation
 * runs, the callbacks from ahead() turn each told write into an entry under the target's path and
 * pass it to log(), whose failure goes back to the writer. Settling then completes the entries and
 * either discards the backup or saves it as no longer pending. At start the same is done for
 * records still found pending on disk.
 */
#include "purify/write_ahead.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <system_error>

#include "clients/configurator.hpp"
#include "purify/cc_switch_undo.hpp"
#include "purify/codex_reset.hpp"
#include "purify/file_undo.hpp"
#include "purify/json_member_changes.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// No bytes give JSON null, so a missing file has a value of its own: equal to another missing
// file, but different from the digest of an empty one.
nlohmann::json digest_json(const std::optional<std::string>& bytes) {
    return bytes ? nlohmann::json(util::sha256_hex(*bytes)) : nlohmann::json();
}

// A settings file's members as strict JSON; none when the text is none or not such.
std::optional<nlohmann::json> json_members(const std::optional<std::string>& text) {
    // No file counts as an object without members, so a file that was created or removed can still
    // be compared member by member.
    if (!text) return nlohmann::json::object();
    base::Result<nlohmann::json> value = util::parse_json_strict(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// The entry of a file in the record, from the first bytes read there and the last left.
nlohmann::json file_record(const fs::path& target, const std::optional<std::string>& before,
                           const std::optional<std::string>& after) {
    nlohmann::json entry = nlohmann::json::object();
    if (is_cc_switch_file(target)) {
        // CC Switch's settings files are put back member by member only.
        const std::optional<nlohmann::json> was = json_members(before);
        const std::optional<nlohmann::json> is = json_members(after);
        // Unless both texts parse, the list stays empty, and is_unchanged_entry takes an empty
        // list as no change.
        entry["members"] =
            was && is ? write_member_changes(compare_json_members(*was, *is)) : nlohmann::json::array();
    } else {
        entry["file"] = file_change_entry(target, before, after);
    }
    // The digest of the first read, not of what was written: completed_entry holds it against the
    // live file to tell whether the write ever happened.
    entry["was"] = digest_json(before);
    return entry;
}

// Whether the live file is still the bytes whose digest `was` holds; false when it cannot be read.
bool still_as_read(const std::string& target, const nlohmann::json& was) {
    base::Result<std::optional<std::string>> live = util::read_optional_client_file(target);
    // A file absent both then and now matches too, since both sides are null.
    return live && digest_json(*live) == was;
}

// The entry as completed at the end of the operation: none when the operation left the target as
// it was (a file still as read, rows never committed).
std::optional<nlohmann::json> completed_entry(const std::string& target, nlohmann::json entry) {
    // Entries with rows are judged by the rows alone and never reach the file checks below. Rows
    // that cannot be read back leave the entry as logged, since nothing can then show that the
    // change did not happen.
    if (entry.contains("rows")) {
        base::Result<std::vector<RowChange>> rows = read_row_changes(entry["rows"]);
        if (!rows) return entry;
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // present here.
        if (fs::symlink_status(target, error).type() == fs::file_type::not_found) {
            // Still no database: a whole one logged ahead was never written.
            const bool none_before = std::none_of(rows->begin(), rows->end(), [](const RowChange& change) {
                return change.before.has_value();
            });
            // If any row had a state before, there was a database when it was logged and it has
            // gone since, so the entry has to stay. Only a record whose rows were all none before
            // can mean that a whole database was never written.
            if (none_before) return std::nullopt;
            return entry;
        }
        base::Result<bool> as_before = cc_switch_rows_as_before(target, *rows);
        // A failed comparison falls through and keeps the entry, as does any difference in the
        // rows.
        if (as_before && *as_before) return std::nullopt;
        return entry;
    }
    // A reset's clear of route variables killed before it began changed nothing.
    if (entry.contains("variables") && !route_clear_happened(target, entry)) return std::nullopt;
    const auto was = entry.find("was");
    // An entry without a first digest, such as the one unread_removal logs, has nothing to be
    // compared with and is kept.
    if (was == entry.end()) return entry;
    if (!still_as_read(target, *was)) {
        // Changed since: by the operation only where a member of its change is there (another
        // program may have written the file before the operation came to).
        const nlohmann::json& listed =
            is_cc_switch_file(target) ? entry : entry.value("file", nlohmann::json());
        // The member list of a CC Switch file lies at the top of its entry, that of another file
        // inside its `file` object.
        const auto members = listed.is_object() ? listed.find("members") : listed.end();
        // Without a member list there is no finer check, so a file that differs from its first
        // read keeps its entry. With one, the entry is dropped only if the recorded members are
        // still as before: when the operation was to change `a` and only `b` differs, the
        // difference is another program's.
        if (!listed.is_object() || members == listed.end() || !recorded_members_as_before(target, *members))
            return entry;
    }
    if (is_cc_switch_file(target)) return std::nullopt;
    return nlohmann::json{{"file", {{"changed", false}}}};
}

// The first list found decides, rows ahead of members, and `file` is looked at only when there is
// neither. A `file` object without `changed` counts as changed: {"rows": []} is unchanged,
// {"file": {}} is not.
bool is_unchanged_entry(const nlohmann::json& entry) {
    for (const char* list : {"rows", "members"}) {
        const auto found = entry.find(list);
        if (found != entry.end()) return found->is_array() && found->empty();
    }
    const auto file = entry.find("file");
    return file != entry.end() && file->is_object() && file->value("changed", true) == false;
}

}  // namespace

// Builds the new record beside the logged one and replaces it at the end. A target whose entry
// completes to none is left out, and the files of the backup that then have no entry are marked
// unchanged, except CC Switch's.
bool complete_operation_record(clients::BackupManifest& manifest) {
    nlohmann::json logged =
        manifest.changes && manifest.changes->is_object() ? *manifest.changes : nlohmann::json::object();
    nlohmann::json record = nlohmann::json::object();
    for (auto& [target, entry] : logged.items()) {
        if (std::optional<nlohmann::json> completed = completed_entry(target, entry))
            record[target] = std::move(*completed);
    }
    // Entries that only say `changed` is false do not count, so a record made up of them returns
    // false, and settle_operation_record then discards the backup.
    bool changed = std::any_of(record.begin(), record.end(),
                               [](const nlohmann::json& entry) { return !is_unchanged_entry(entry); });
    // A file the operation never came to write is as it was; CC Switch's have no entry then.
    auto unchanged = [&](const std::string& target) {
        // The test for an existing entry keeps this mark from overwriting a change that was just
        // completed.
        if (!is_cc_switch_file(target) && !record.contains(target))
            record[target] = {{"file", {{"changed", false}}}};
    };
    for (const clients::BackupFile& file : manifest.files) unchanged(file.target);
    for (const std::string& target : manifest.absent_targets) unchanged(target);
    manifest.changes = std::move(record);
    return changed;
}

// Judges the entries by their form alone, without a look at the disk. On a record not yet
// completed it could therefore also name targets whose write never took place.
std::vector<std::string> changed_record_targets(const clients::BackupManifest& manifest) {
    std::vector<std::string> changed;
    if (!manifest.changes || !manifest.changes->is_object()) return changed;
    for (const auto& [target, entry] : manifest.changes->items())
        if (!is_unchanged_entry(entry)) changed.push_back(target);
    return changed;
}

base::Status write_ahead_file(const WriteAhead& ahead, const fs::path& target,
                              const std::optional<std::string>& before,
                              const std::optional<std::string>& after) {
    // An unset callback counts as success, so an operation that keeps no record still makes its
    // write. The three functions like this one work the same way.
    if (!ahead.file) return {};
    return ahead.file(target, before, after);
}

base::Status write_ahead_file_not_written(const WriteAhead& ahead, const fs::path& target) {
    if (!ahead.file_not_written) return {};
    return ahead.file_not_written(target);
}

util::GuardedEdit guarded_edit(const WriteAhead& ahead, const fs::path& target, util::FileEdit edit,
                               mode_t new_file_mode) {
    util::GuardedEdit guarded;
    guarded.edit = std::move(edit);
    guarded.new_file_mode = new_file_mode;
    // The lambdas hold their own copies of `ahead` and `target`, as the edit may run after this
    // function's references are gone. What the callbacks themselves refer to, such as an
    // OperationRecord, must still be alive by then.
    guarded.ahead = [ahead, target](const std::optional<std::string>& before, const std::string& after) {
        return write_ahead_file(ahead, target, before, after);
    };
    guarded.not_made = [ahead, target] { return write_ahead_file_not_written(ahead, target); };
    return guarded;
}

base::Status write_ahead_unread_removal(const WriteAhead& ahead, const fs::path& target) {
    if (!ahead.unread_removal) return {};
    return ahead.unread_removal(target);
}

base::Status write_ahead_rows(const WriteAhead& ahead, const fs::path& target,
                              const std::vector<RowChange>& rows) {
    if (!ahead.rows) return {};
    return ahead.rows(target, rows);
}

OperationRecord::OperationRecord(clients::BackupManifest manifest, clients::WriteStepObserver observer)
    : manifest_(std::move(manifest)), observer_(std::move(observer)) {
    // log, note and the callbacks use `changes` without testing it, so it has to be an object from
    // here on. Entries already there are kept.
    if (!manifest_.changes || !manifest_.changes->is_object()) manifest_.changes = nlohmann::json::object();
}

base::Status OperationRecord::log(const std::string& target, nlohmann::json entry) {
    (*manifest_.changes)[target] = std::move(entry);
    // Set before the save, so that a kill at any later point leaves a manifest that
    // settle_interrupted_records picks up.
    manifest_.record_pending = true;
    // If the save fails, the entry stays in memory, but the error is returned before the step is
    // reported.
    if (base::Status saved = clients::save_backup_manifest(manifest_); !saved) return saved;
    clients::report_step(observer_, "record ahead");
    return {};
}

base::Status OperationRecord::note(const std::string& target, const std::string& member,
                                   nlohmann::json value) {
    const auto known = manifest_.changes->find(target);
    // log replaces an entry whole, so this starts from a copy of the present one. With {"rows":
    // [...]} logged, noting `variables` gives an entry with both; a member of the same name is
    // overwritten.
    nlohmann::json entry =
        known != manifest_.changes->end() && known->is_object() ? *known : nlohmann::json::object();
    entry[member] = std::move(value);
    return log(target, std::move(entry));
}

// The maps below are held through shared pointers because a WriteAhead gets copied, by
// guarded_edit for one, and its copies must agree on the first reads. Each call of ahead() starts
// with empty maps, so one result does not know the files told through another.
WriteAhead OperationRecord::ahead() {
    // A file written twice keeps the bytes of its first read as its state before the operation.
    auto first_read = std::make_shared<std::map<std::string, std::optional<std::string>>>();
    // Per file, the record as it was before its last write was told: what a write not made goes
    // back to (no entry, no first read: none).
    struct BeforeLast {
        std::optional<nlohmann::json> entry;
        // The outer optional is none when no read of the file had been told; the inner one is none
        // when it was read and there was no file.
        std::optional<std::optional<std::string>> first_read;
    };
    auto before_last = std::make_shared<std::map<std::string, BeforeLast>>();
    WriteAhead ahead;
    ahead.file = [this, first_read, before_last](const fs::path& target,
                                                 const std::optional<std::string>& before,
                                                 const std::optional<std::string>& after) {
        const std::string key = clients::path_text(target);
        // Saved before anything changes, and overwritten at the next write of the same file, so
        // only the last write can be taken back.
        BeforeLast& saved = (*before_last)[key];
        const auto known = manifest_.changes->find(key);
        saved.entry = known != manifest_.changes->end() ? std::optional(*known) : std::nullopt;
        const auto read = first_read->find(key);
        saved.first_read = read != first_read->end() ? std::optional(read->second) : std::nullopt;
        // emplace leaves an existing value alone. A file read as A and written as B, then read as
        // B and written as C, is recorded as A to C.
        const auto first = first_read->emplace(key, before).first;
        return log(key, file_record(target, first->second, after));
    };
    // Goes back one step. After A to B was logged and B to C was told but not made, the entry is A
    // to B again and the first read still A. If the very first write was not made, both are
    // removed, and the next read told becomes the first.
    ahead.file_not_written = [this, first_read, before_last](const fs::path& target) -> base::Status {
        const std::string key = clients::path_text(target);
        const auto saved = before_last->find(key);
        // Nothing was told for this file, or it was already taken back: there is nothing to undo
        // or save.
        if (saved == before_last->end()) return {};
        if (saved->second.first_read) {
            (*first_read)[key] = *saved->second.first_read;
        } else {
            first_read->erase(key);
        }
        // Moved out first, because the erase below destroys the saved state it lives in.
        std::optional<nlohmann::json> entry = std::move(saved->second.entry);
        before_last->erase(saved);
        if (entry) return log(key, std::move(*entry));
        // log can only set an entry, so a removal is saved here directly.
        manifest_.changes->erase(key);
        return clients::save_backup_manifest(manifest_);
    };
    ahead.unread_removal = [this](const fs::path& target) {
        // Without what it read: the file's undo is whole when it is gone, else left as it is.
        return log(clients::path_text(target), {{"file", {{"changed", true}, {"left", nullptr}}}});
    };
    ahead.rows = [this](const fs::path& target, const std::vector<RowChange>& rows) {
        const std::string key = clients::path_text(target);
        // An empty list is logged as an array too, so the entry has `rows` and is completed as a
        // database's.
        nlohmann::json logged = rows.empty() ? nlohmann::json::array() : write_row_changes(rows);
        const auto known = manifest_.changes->find(key);
        nlohmann::json entry =
            known != manifest_.changes->end() && known->is_object() ? *known : nlohmann::json::object();
        // A second transaction on the same database must not replace the rows of the first, so its
        // rows are added behind them. They are not merged here: a row changed by both is listed
        // twice, in order.
        if (entry.contains("rows")) {
            nlohmann::json all = entry["rows"];
            for (const nlohmann::json& row : logged) all.push_back(row);
            logged = std::move(all);
        }
        entry["rows"] = std::move(logged);
        return log(key, std::move(entry));
    };
    return ahead;
}

base::Result<bool> settle_operation_record(clients::BackupManifest& manifest) {
    // Runs before the pending mark is cleared, so both reach the disk in one save. Until then the
    // saved manifest is still pending and can be settled again at the next start.
    if (!complete_operation_record(manifest)) {
        clients::discard_config_backup(manifest.id);
        return false;
    }
    manifest.record_pending = false;
    if (base::Status saved = clients::save_backup_manifest(manifest); !saved) return saved.error();
    return true;
}

void settle_interrupted_records(const std::function<bool(const clients::BackupManifest&)>& records_ahead,
                                const std::vector<std::string>& waiting) {
    std::error_code error;
    fs::directory_iterator it(clients::config_backups_dir(), error);
    if (error) return;
    // Gathered first and settled afterwards, since settling can discard a backup while its
    // directory would still be being walked.
    std::vector<clients::BackupManifest> pending;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = util::utf8_lossy(it->path().filename().native());
        if (!clients::is_backup_folder_name(name)) continue;
        base::Result<clients::BackupManifest> manifest = clients::load_config_backup(name);
        // A backup whose manifest does not load is passed over and left as it is.
        if (manifest && manifest->record_pending) pending.push_back(std::move(manifest).value());
    }
    for (clients::BackupManifest& manifest : pending) {
        if (std::find(waiting.begin(), waiting.end(), manifest.id) != waiting.end()) continue;
        // The results are ignored here and below, so one backup that cannot be settled does not
        // keep the others from their turn.
        if (records_ahead(manifest)) {
            (void)settle_operation_record(manifest);
            continue;
        }
        manifest.record_pending = false;
        (void)clients::save_backup_manifest(manifest);
    }
}

}  // namespace varnel::purify
