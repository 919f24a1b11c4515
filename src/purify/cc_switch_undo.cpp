#include "purify/cc_switch_undo.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "purify/cc_switch_rows.hpp"
#include "purify/findings.hpp"
#include "purify/json_member_changes.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr const char* pre_purify_reason = "pre-purify";

bool is_cc_switch_database(const fs::path& path) {
    const std::optional<fs::path> folder = cc_switch_dir();
    return folder && path == *folder / "cc-switch.db";
}

// The members a clean-up changes in each settings file, with what it leaves there: a backup
// without a record puts back just these, where they are still so.
std::vector<MemberChange> removed_by_a_clean_up(const fs::path& target, std::vector<MemberChange> changes) {
    const bool settings = target.filename() == "settings.json";
    const std::string hidden = json_value_digest(false);
    std::vector<MemberChange> kept;
    for (MemberChange& change : changes) {
        if (!change.before) continue;
        const bool pointer =
            settings && change.path == JsonMemberPath{"currentProviderClaudeDesktop"} && !change.after;
        const bool visible = settings && change.path == JsonMemberPath{"visibleApps", "claude-desktop"} &&
                             change.after == hidden;
        const bool live_state =
            !settings && change.path == JsonMemberPath{"apps", "claude-desktop"} && !change.after;
        if (pointer || visible || live_state) kept.push_back(std::move(change));
    }
    return kept;
}

// Both texts of a settings file: the backup's copy and the live file (none when it is gone).
struct SettingsTexts {
    std::string copy;
    std::optional<std::string> live;
};

base::Result<SettingsTexts> read_settings_texts(const fs::path& copy, const fs::path& target) {
    base::Result<std::optional<std::string>> saved = util::read_own_copy(copy);
    if (!saved) return std::move(saved).error();
    if (!saved->has_value())
        return base::tool_failure("the backup's copy of " + util::shown_path(target) + " is missing");
    base::Result<std::optional<std::string>> live = util::read_optional_client_file(target);
    if (!live) return std::move(live).error();
    return SettingsTexts{std::move(**saved), std::move(*live)};
}

// The record of one settings file; none when the two cannot be compared member by member.
std::optional<std::vector<MemberChange>> settings_changes(const fs::path& copy, const fs::path& target,
                                                          RowScope scope) {
    base::Result<SettingsTexts> texts = read_settings_texts(copy, target);
    if (!texts || !texts->live) return std::nullopt;
    if (texts->copy == *texts->live) return std::vector<MemberChange>{};
    base::Result<nlohmann::json> before = util::parse_json_strict(texts->copy);
    base::Result<nlohmann::json> after = util::parse_json_strict(*texts->live);
    if (!before || !after) return std::nullopt;
    std::vector<MemberChange> changes = compare_json_members(*before, *after);
    if (scope == RowScope::removed_by_a_clean_up) return removed_by_a_clean_up(target, std::move(changes));
    return changes;
}

std::optional<std::vector<RowChange>> database_changes(const fs::path& copy, const fs::path& target,
                                                       RowScope scope) {
    base::Result<StagedCopy> staged = StagedCopy::stage(copy, target);
    if (!staged) return std::nullopt;
    auto compared = compare_cc_switch_rows(staged->path(), target, scope);
    if (!compared || !compared->readable) return std::nullopt;
    return std::move(compared->value);
}

// The recorded changes of the file: none recorded for it means it was not changed.
const nlohmann::json* recorded_for(const clients::BackupManifest& manifest, const std::string& target) {
    static const nlohmann::json nothing = nlohmann::json::object();
    const auto found = manifest.changes->find(target);
    return found == manifest.changes->end() ? &nothing : &*found;
}

// The member of a file's record that lists its changes.
const char* recorded_changes_key(const fs::path& target) {
    return is_cc_switch_database(target) ? "rows" : "members";
}

base::Result<clients::OwnPutBack> put_back_database(const clients::BackupManifest& manifest,
                                                    const clients::BackupFile& file, const fs::path& copy) {
    const fs::path target(file.target);
    std::optional<std::vector<RowChange>> changes;
    if (manifest.changes) {
        if (undo_leaves_cc_switch_file_alone(manifest, target)) return clients::OwnPutBack::unchanged;
        const nlohmann::json& recorded = *recorded_for(manifest, file.target);
        base::Result<std::vector<RowChange>> read = read_row_changes(recorded["rows"]);
        if (!read) return std::move(read).error();
        changes = std::move(read).value();
    }
    struct stat node {};
    if (::lstat(target.c_str(), &node) != 0) {
        if (errno == ENOENT) return clients::OwnPutBack::declined;
        return util::command_error_naming(std::error_code(errno, std::generic_category()), target);
    }
    base::Result<StagedCopy> staged = StagedCopy::stage(copy, target);
    if (!staged) return std::move(staged).error();
    if (!changes) {
        auto compared = compare_cc_switch_rows(staged->path(), target, RowScope::removed_by_a_clean_up);
        if (!compared) return std::move(compared).error();
        if (!compared->readable) return clients::OwnPutBack::declined;
        changes = std::move(compared->value);
    }
    if (changes->empty()) return clients::OwnPutBack::unchanged;
    auto put = put_back_cc_switch_rows(staged->path(), target, *changes);
    if (!put) return std::move(put).error();
    if (!put->readable) return clients::OwnPutBack::declined;
    return put->value > 0 ? clients::OwnPutBack::written : clients::OwnPutBack::unchanged;
}

base::Result<clients::OwnPutBack> put_back_settings(const clients::BackupManifest& manifest,
                                                    const clients::BackupFile& file, const fs::path& copy) {
    const fs::path target(file.target);
    base::Result<SettingsTexts> texts = read_settings_texts(copy, target);
    if (!texts) return std::move(texts).error();
    // CC Switch removed it, or wrote what is no strict JSON: nothing in it is as the clean-up left it.
    if (!texts->live || !util::parse_json_strict(*texts->live)) return clients::OwnPutBack::unchanged;
    std::vector<MemberChange> changes;
    if (manifest.changes) {
        if (undo_leaves_cc_switch_file_alone(manifest, target)) return clients::OwnPutBack::unchanged;
        const nlohmann::json& recorded = *recorded_for(manifest, file.target);
        base::Result<std::vector<MemberChange>> read = read_member_changes(recorded["members"]);
        if (!read) return std::move(read).error();
        changes = std::move(read).value();
    } else {
        base::Result<nlohmann::json> before = util::parse_json_strict(texts->copy);
        if (!before) return clients::OwnPutBack::unchanged;
        changes = removed_by_a_clean_up(
            target, compare_json_members(*before, *util::parse_json_strict(*texts->live)));
    }
    std::size_t applied = 0;
    base::Result<std::string> edited = put_back_json_members(*texts->live, texts->copy, changes, applied);
    if (!edited) return std::move(edited).error();
    if (applied == 0 || *edited == *texts->live) return clients::OwnPutBack::unchanged;
    if (base::Status written = util::atomic_write(target, *edited, 0644); !written) return written.error();
    return clients::OwnPutBack::written;
}

}  // namespace

bool is_cc_switch_file(const fs::path& path) {
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return false;
    return is_cc_switch_database(path) || path == *folder / "settings.json" ||
           path == *folder / "live-state.json";
}

bool undo_leaves_cc_switch_file_alone(const clients::BackupManifest& manifest, const fs::path& target) {
    if (!is_cc_switch_file(target) || !manifest.changes || !manifest.changes->is_object()) return false;
    return !recorded_for(manifest, target.native())->contains(recorded_changes_key(target));
}

std::optional<nlohmann::json> record_cc_switch_changes(const clients::BackupManifest& manifest) {
    const fs::path folder = clients::config_backups_dir() / manifest.id;
    // A clean-up is recorded as no more than what a clean-up does: a CC Switch that it left alone
    // because it held the database may have written since the backup, and that stays its own.
    const RowScope scope =
        manifest.reason == pre_purify_reason ? RowScope::removed_by_a_clean_up : RowScope::every_row;
    nlohmann::json record = nlohmann::json::object();
    for (const clients::BackupFile& file : manifest.files) {
        const fs::path target(file.target);
        if (!is_cc_switch_file(target)) continue;
        if (!clients::check_backup_file_name(file.backup_name)) return std::nullopt;
        const fs::path copy = folder / file.backup_name;
        if (is_cc_switch_database(target)) {
            std::optional<std::vector<RowChange>> changes = database_changes(copy, target, scope);
            if (!changes) return std::nullopt;
            if (!changes->empty()) record[file.target] = {{"rows", write_row_changes(*changes)}};
        } else {
            std::optional<std::vector<MemberChange>> changes = settings_changes(copy, target, scope);
            if (!changes) return std::nullopt;
            if (!changes->empty()) record[file.target] = {{"members", write_member_changes(*changes)}};
        }
    }
    return record;
}

base::Result<clients::OwnPutBackResult> put_back_cc_switch_file(const clients::BackupManifest& manifest,
                                                                const clients::BackupFile& file,
                                                                const fs::path& copy) {
    const fs::path target(file.target);
    if (!is_cc_switch_file(target)) return clients::OwnPutBackResult{};
    // Without a record only a purify's own backup is known to hold what a clean-up removed.
    if (!manifest.changes && manifest.reason != pre_purify_reason) return clients::OwnPutBackResult{};
    if (manifest.changes && !manifest.changes->is_object())
        return base::tool_failure("invalid record of CC Switch changes");
    base::Result<clients::OwnPutBack> how = is_cc_switch_database(target)
                                                ? put_back_database(manifest, file, copy)
                                                : put_back_settings(manifest, file, copy);
    if (!how) return std::move(how).error();
    return clients::OwnPutBackResult{*how, {}};
}

}  // namespace varnel::purify
