#include "purify/cc_switch_undo.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "clients/restore_warnings.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_put_back.hpp"
#include "purify/cc_switch_sql.hpp"
#include "purify/findings.hpp"
#include "util/database.hpp"
#include "util/file_edit.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr const char* pre_purify_reason = "pre-purify";

std::optional<fs::path> cc_switch_file(std::string_view name) {
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return std::nullopt;
    return *folder / std::string(name);
}

// The members a clean-up changes in each settings file, with what it leaves there: a backup
// without a record puts back just these, where they are still so.
std::vector<MemberChange> removed_by_a_clean_up(const fs::path& target, std::vector<MemberChange> changes) {
    const bool settings = target.filename() == cc_switch::settings_file;
    const std::string hidden = json_value_digest(false);
    const std::string app(cc_switch::app_type);
    std::vector<MemberChange> kept;
    for (MemberChange& change : changes) {
        if (!change.before) continue;
        const bool pointer = settings &&
                             change.path == JsonMemberPath{std::string(cc_switch::current_provider_key)} &&
                             !change.after;
        const bool visible =
            settings && change.path == JsonMemberPath{std::string(cc_switch::visible_apps_member), app} &&
            change.after == hidden;
        const bool live_state =
            !settings && change.path == JsonMemberPath{std::string(cc_switch::live_state_apps_member), app} &&
            !change.after;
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

// What a database holds, as digests: its schema, and each table's rows in any order. Two databases
// that hold the same rows in the same tables give the same, whatever their pages.
nlohmann::json database_content(SQLite::Database& database) {
    std::vector<std::string> schema;
    std::vector<std::string> tables;
    SQLite::Statement listed(database, "SELECT type, name, tbl_name, sql FROM main.sqlite_master");
    while (listed.executeStep()) {
        schema.push_back(cc_switch::row_digest(listed));
        if (listed.getColumn(0).getString() == "table") tables.push_back(listed.getColumn(1).getString());
    }
    nlohmann::json by_table = nlohmann::json::object();
    for (const std::string& table : tables) {
        SQLite::Statement rows(database, "SELECT * FROM main." + cc_switch::sql_name(table));
        std::vector<std::string> digests;
        while (rows.executeStep()) digests.push_back(cc_switch::row_digest(rows));
        by_table[table] = cc_switch::rows_digest(std::move(digests));
    }
    return {{"schema", cc_switch::rows_digest(std::move(schema))}, {"tables", std::move(by_table)}};
}

base::Result<clients::OwnPutBack> put_back_database(const clients::BackupManifest& manifest,
                                                    const clients::BackupFile& file, const fs::path& copy,
                                                    CcSwitchPutBacks& done,
                                                    std::vector<std::string>& left_out,
                                                    const WriteAhead& ahead) {
    const fs::path target(file.target);
    std::optional<std::vector<RowChange>> changes;
    if (manifest.changes) {
        if (undo_leaves_cc_switch_file_alone(manifest, target)) return clients::OwnPutBack::unchanged;
        base::Result<std::vector<RowChange>> read =
            read_row_changes((*recorded_for(manifest, file.target))["rows"]);
        if (!read) return std::move(read).error();
        changes = std::move(read).value();
    }
    done.database_put_back = true;
    struct stat node {};
    if (::lstat(target.c_str(), &node) != 0) {
        if (errno != ENOENT)
            return util::command_error_naming(std::error_code(errno, std::generic_category()), target);
        // Gone: nothing of CC Switch's is there to keep, and the copy takes its place (the undo's
        // record of it is written ahead of that write, undo_record.hpp).
        return clients::OwnPutBack::declined;
    }
    if (changes && changes->empty()) return clients::OwnPutBack::unchanged;
    base::Result<StagedCopy> staged = StagedCopy::stage(copy);
    if (!staged) return std::move(staged).error();
    if (!changes) {
        changes.emplace();
        base::Result<DatabasePutBack> compared = removed_cc_switch_rows(staged->path(), target, *changes);
        if (!compared) return std::move(compared).error();
        done.provider_names.insert(compared->provider_names.begin(), compared->provider_names.end());
        if (compared->refused) {
            left_out.insert(left_out.end(), compared->warnings.begin(), compared->warnings.end());
            done.database_left_alone = true;
            return clients::OwnPutBack::unchanged;
        }
        if (changes->empty()) return clients::OwnPutBack::unchanged;
    }
    base::Result<DatabasePutBack> put = put_back_cc_switch_rows(staged->path(), target, *changes, ahead);
    if (!put) return std::move(put).error();
    left_out.insert(left_out.end(), put->warnings.begin(), put->warnings.end());
    done.providers_left_out.insert(put->providers_left_out.begin(), put->providers_left_out.end());
    done.provider_names.insert(put->provider_names.begin(), put->provider_names.end());
    if (put->refused) done.database_left_alone = true;
    return put->written > 0 ? clients::OwnPutBack::written : clients::OwnPutBack::unchanged;
}

// Whether CC Switch's live database has the Claude Desktop provider: a pointer is put back only to a
// provider that is there.
bool provider_in_database(const std::string& id) {
    const std::optional<fs::path> database = cc_switch_file(cc_switch::database_file);
    if (!database) return false;
    base::Result<bool> present = util::has_regular_client_file(*database);
    if (!present || !*present) return false;
    base::Result<SQLite::Database> opened = util::open_database_to_read(*database, 5000);
    if (!opened) return false;
    cc_switch::refuse_quoted_strings(*opened);
    try {
        return !cc_switch::claude_desktop_providers(*opened, id).empty();
    } catch (const SQLite::Exception&) {
        return false;
    }
}

// The provider other than `id` the database's own pointer row names: CC Switch switched to it after
// the clean-up, and settings.json's pointer stays with the database's rather than disagree with it.
std::optional<std::string> other_pointer_in_database(SQLite::Database& live, const std::string& id) {
    const std::optional<cc_switch::TableColumns> columns =
        cc_switch::table_columns(live, "main", cc_switch::settings_table);
    if (!columns || !cc_switch::has_column(*columns, cc_switch::key_column) ||
        !cc_switch::has_column(*columns, cc_switch::value_column))
        return std::nullopt;
    SQLite::Statement query(live, "SELECT " + cc_switch::sql_name(cc_switch::value_column) + " FROM main." +
                                      cc_switch::sql_name(cc_switch::settings_table) + " WHERE " +
                                      cc_switch::sql_name(cc_switch::key_column) + " IS ?");
    query.bind(1, std::string(cc_switch::current_provider_key));
    while (query.executeStep()) {
        const SQLite::Column value = query.getColumn(0);
        if (value.isText() && !value.getString().empty() && value.getString() != id) return value.getString();
    }
    return std::nullopt;
}

// The Claude Desktop provider other than `id` CC Switch's live database marks current, or its
// pointer row names, as the user knows it (its name); none when it names none or cannot be read.
std::optional<std::string> other_current_in_database(const std::string& id) {
    const std::optional<fs::path> database = cc_switch_file(cc_switch::database_file);
    if (!database) return std::nullopt;
    base::Result<bool> present = util::has_regular_client_file(*database);
    if (!present || !*present) return std::nullopt;
    base::Result<SQLite::Database> opened = util::open_database_to_read(*database, 5000);
    if (!opened) return std::nullopt;
    cc_switch::refuse_quoted_strings(*opened);
    try {
        std::optional<std::string> other = other_current_provider(*opened, id);
        if (!other) other = other_pointer_in_database(*opened, id);
        if (!other) return std::nullopt;
        const std::map<std::string, std::string> named = cc_switch::claude_desktop_providers(*opened, *other);
        return named.empty() ? *other : named.begin()->second;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

// The provider settings.json's pointer would name once put back; none for any other change.
std::optional<std::string> pointer_target(const MemberChange& change, const nlohmann::json& copy) {
    if (change.path != JsonMemberPath{std::string(cc_switch::current_provider_key)} || !change.before)
        return std::nullopt;
    const auto found = copy.find(std::string(cc_switch::current_provider_key));
    if (found == copy.end() || !found->is_string()) return std::string();
    return found->get<std::string>();
}

// The backup's Claude Desktop providers by id, with their names, read from its copy of the database
// (never the live one, which may be held); none when it holds no readable copy.
std::map<std::string, std::string> providers_in_backup(const clients::BackupManifest& manifest) {
    const std::optional<fs::path> database = cc_switch_file(cc_switch::database_file);
    if (!database) return {};
    for (const clients::BackupFile& file : manifest.files) {
        if (fs::path(file.target) != *database || !clients::check_backup_file_name(file.backup_name))
            continue;
        // Immutable: SQLite never writes into the backup's copy, nor leaves anything beside it.
        base::Result<SQLite::Database> opened =
            util::open_database(clients::config_backups_dir() / manifest.id / file.backup_name,
                                SQLite::OPEN_READONLY, 0, "immutable=1");
        if (!opened) return {};
        cc_switch::refuse_quoted_strings(*opened);
        try {
            return cc_switch::claude_desktop_providers(*opened);
        } catch (const SQLite::Exception&) {
            return {};
        }
    }
    return {};
}

// The provider as the user knows it: its name, else its id.
std::string provider_shown(const CcSwitchPutBacks& done, const std::string& id) {
    const auto named = done.provider_names.find(id);
    return named != done.provider_names.end() ? named->second : id;
}

// The provider settings.json's pointer names now where the put-back would take it out; none for any
// other change.
std::optional<std::string> pointer_taken_out(const MemberChange& change, const nlohmann::json& live) {
    if (change.path != JsonMemberPath{std::string(cc_switch::current_provider_key)} || change.before)
        return std::nullopt;
    const auto found = live.find(std::string(cc_switch::current_provider_key));
    if (found == live.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string shown_member(const JsonMemberPath& path) {
    std::string shown;
    for (const std::string& name : path) shown += (shown.empty() ? "" : ".") + name;
    return shown;
}

// Why a member the put-back found neither as the backup holds it nor otherwise to be put back
// stays as it is, in the user's words.
std::string why_member_stays(const nlohmann::json& live, const nlohmann::json& copy,
                             const MemberChange& change) {
    const std::optional<std::string> now = json_member_digest(live, change.path);
    if (json_member_digest(copy, change.path) != change.before) return "备份中的值与记录不符";
    if (now == change.after) return "无法只写入这一项而不改写文件的其余部分";
    if (!now) return "CC Switch 此后移除了它";
    return change.after ? "CC Switch 此后改动了它" : "CC Switch 此后写入了别的值";
}

base::Result<clients::OwnPutBack> put_back_settings(const clients::BackupManifest& manifest,
                                                    const clients::BackupFile& file, const fs::path& copy,
                                                    CcSwitchPutBacks& done,
                                                    std::vector<std::string>& left_out,
                                                    const WriteAhead& ahead, int round = 1) {
    const fs::path target(file.target);
    const std::size_t said_before = left_out.size();
    if (manifest.changes && undo_leaves_cc_switch_file_alone(manifest, target))
        return clients::OwnPutBack::unchanged;
    base::Result<SettingsTexts> texts = read_settings_texts(copy, target);
    if (!texts) return std::move(texts).error();
    // CC Switch removed it, or wrote what is no strict JSON: nothing in it is as the clean-up left it.
    std::optional<nlohmann::json> live;
    if (texts->live) {
        if (base::Result<nlohmann::json> parsed = util::parse_json_strict(*texts->live))
            live = std::move(parsed).value();
    }
    if (!live) {
        left_out.push_back(
            fmt::format("{} 已不存在或不是严格的 JSON，其中的内容未放回", util::shown_path(target)));
        return clients::OwnPutBack::unchanged;
    }
    base::Result<nlohmann::json> before = util::parse_json_strict(texts->copy);
    if (!before) return clients::OwnPutBack::unchanged;
    std::vector<MemberChange> changes;
    if (manifest.changes) {
        base::Result<std::vector<MemberChange>> read =
            read_member_changes((*recorded_for(manifest, file.target))["members"]);
        if (!read) return std::move(read).error();
        changes = std::move(read).value();
    } else {
        changes = removed_by_a_clean_up(target, compare_json_members(*before, *live));
    }
    std::string text = *texts->live;
    std::size_t applied = 0;
    for (const MemberChange& change : changes) {
        // Already as the backup holds it (put back by a run of this undo a kill cut short).
        if (json_member_digest(*live, change.path) == change.before) {
            continue;
        }
        // A pointer goes only with its provider: one whose provider stays in the database stays too.
        if (const std::optional<std::string> named = pointer_taken_out(change, *live);
            named && (done.database_left_alone || done.providers_left_out.count(*named) != 0)) {
            left_out.push_back(fmt::format("{} 的 {} 未放回：它指向的服务商「{}」仍在数据库中",
                                           util::shown_path(target), shown_member(change.path),
                                           provider_shown(done, *named)));
            continue;
        }
        const std::optional<std::string> provider = pointer_target(change, *before);
        // Named as the user knows it even where this run did not put the database back.
        if (provider && done.provider_names.count(*provider) == 0)
            done.provider_names.merge(providers_in_backup(manifest));
        const std::string name = provider ? provider_shown(done, *provider) : std::string();
        if (provider && (done.database_left_alone || done.providers_left_out.count(*provider) != 0)) {
            left_out.push_back(fmt::format("{} 的 {} 未放回：它指向的服务商「{}」未随数据库放回",
                                           util::shown_path(target), shown_member(change.path), name));
            continue;
        }
        if (provider && done.database_waits) {
            left_out.push_back(fmt::format("{} 的 {} 尚未放回：它指向的服务商「{}」要随数据库一起放回",
                                           util::shown_path(target), shown_member(change.path), name));
            continue;
        }
        if (provider && !done.database_put_back) {
            left_out.push_back(
                fmt::format("{} 的 {} 未放回：数据库不在这次撤销之内，无法确认它指向的服务商「{}」",
                            util::shown_path(target), shown_member(change.path), name));
            continue;
        }
        if (provider && !provider_in_database(*provider)) {
            left_out.push_back(fmt::format("{} 的 {} 未放回：它指向的服务商「{}」不在数据库中",
                                           util::shown_path(target), shown_member(change.path), name));
            continue;
        }
        if (const std::optional<std::string> chosen =
                provider ? other_current_in_database(*provider) : std::nullopt) {
            left_out.push_back(fmt::format("{} 的 {} 未放回：CC Switch 此后将当前服务商换成了「{}」。",
                                           util::shown_path(target), shown_member(change.path), *chosen));
            continue;
        }
        std::size_t one = 0;
        base::Result<std::string> edited = put_back_json_members(text, texts->copy, {change}, one);
        if (!edited) return std::move(edited).error();
        if (one == 0) {
            left_out.push_back(fmt::format("{} 的 {} 未放回：{}。", util::shown_path(target),
                                           shown_member(change.path),
                                           why_member_stays(*live, *before, change)));
            continue;
        }
        text = std::move(edited).value();
        applied += one;
    }
    // Members already as the backup holds them were put back by a run of this undo a kill cut short:
    // that run's record names the file, this one writes nothing.
    if (applied == 0 || text == *texts->live) return clients::OwnPutBack::unchanged;
    // Written only over what it was made from; a file CC Switch wrote meanwhile is read and put back again.
    util::GuardedEdit guarded = guarded_edit(
        ahead, target,
        [&](const std::optional<std::string>& now) -> base::Result<std::optional<std::string>> {
            if (now != texts->live) return std::optional<std::string>();
            return std::optional<std::string>(text);
        },
        0644);
    guarded.rounds = 1;
    base::Result<util::EditResult> written = util::edit_client_file(target, guarded);
    if (!written) return std::move(written).error();
    if (written->outcome == util::EditOutcome::written) return clients::OwnPutBack::written;
    left_out.resize(said_before);
    if (round < util::default_edit_rounds)
        return put_back_settings(manifest, file, copy, done, left_out, ahead, round + 1);
    left_out.push_back(util::kept_changing_message(target));
    return clients::OwnPutBack::unchanged;
}

}  // namespace

bool is_cc_switch_database(const fs::path& path) {
    const std::optional<fs::path> database = cc_switch_file(cc_switch::database_file);
    return database && path == *database;
}

bool is_cc_switch_file(const fs::path& path) {
    return is_cc_switch_database(path) || path == cc_switch_file(cc_switch::settings_file) ||
           path == cc_switch_file(cc_switch::live_state_file);
}

void note_cc_switch_file_not_written(const fs::path& target, bool put_back_earlier, CcSwitchPutBacks& done) {
    if (!is_cc_switch_database(target)) return;
    (put_back_earlier ? done.database_put_back : done.database_waits) = true;
}

bool undo_leaves_cc_switch_file_alone(const clients::BackupManifest& manifest, const fs::path& target) {
    if (!is_cc_switch_file(target) || !manifest.changes || !manifest.changes->is_object()) return false;
    return !recorded_for(manifest, target.native())->contains(recorded_changes_key(target));
}

base::Result<nlohmann::json> whole_database_entry(const fs::path& copy) {
    // Immutable: SQLite never writes into the backup's copy, nor leaves anything beside it.
    base::Result<SQLite::Database> opened =
        util::open_database(copy, SQLite::OPEN_READONLY, 0, "immutable=1");
    if (!opened) return std::move(opened).error();
    try {
        // `rows`, empty, as readers of earlier records expect of a database put back whole.
        return nlohmann::json{{"rows", nlohmann::json::array()}, {"whole", database_content(*opened)}};
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, copy);
    }
}

std::optional<std::string> keeps_created_database(const clients::BackupManifest& manifest,
                                                  const fs::path& target) {
    if (!manifest.changes || !manifest.changes->is_object()) return std::nullopt;
    base::Result<bool> present = util::has_regular_client_file(target);
    if (!present) return clients::left_out_unreadable(target);
    if (!*present) return std::nullopt;
    const nlohmann::json* entry = recorded_for(manifest, target.native());
    const auto whole = entry->find("whole");
    // An earlier record says only that the database was put back whole, not what it held.
    if (whole == entry->end() || !whole->is_object()) return clients::left_out_changed_since(target);
    // Opened for writing, so that what a killed transaction of CC Switch's left is rolled back first.
    base::Result<SQLite::Database> opened = util::open_database(target, SQLite::OPEN_READWRITE, 2000);
    if (!opened) return clients::left_out_unreadable(target);
    try {
        if (database_content(*opened) != *whole) return clients::left_out_changed_since(target);
    } catch (const std::exception&) {
        return clients::left_out_unreadable(target);
    }
    return std::nullopt;
}

base::Result<clients::OwnPutBackResult> put_back_cc_switch_file(const clients::BackupManifest& manifest,
                                                                const clients::BackupFile& file,
                                                                const fs::path& copy, CcSwitchPutBacks& done,
                                                                const WriteAhead& ahead) {
    const fs::path target(file.target);
    if (!is_cc_switch_file(target)) return clients::OwnPutBackResult{};
    // Without a record only a purify's own backup is known to hold what a clean-up removed.
    if (!manifest.changes && manifest.reason != pre_purify_reason) return clients::OwnPutBackResult{};
    if (manifest.changes && !manifest.changes->is_object())
        return base::tool_failure("invalid record of CC Switch changes");
    clients::OwnPutBackResult result;
    base::Result<clients::OwnPutBack> how =
        is_cc_switch_database(target) ? put_back_database(manifest, file, copy, done, result.left_out, ahead)
                                      : put_back_settings(manifest, file, copy, done, result.left_out, ahead);
    if (!how) return std::move(how).error();
    result.how = *how;
    return result;
}

base::Result<bool> cc_switch_rows_as_before(const fs::path& database, const std::vector<RowChange>& changes) {
    const bool keep_log = util::has_log_beside(database);
    base::Result<SQLite::Database> opened = util::open_database(database, SQLite::OPEN_READWRITE, 2000);
    if (!opened) return std::move(opened).error();
    // CC Switch's log stays for CC Switch to fold in: a read is no reason to take it away.
    if (keep_log) util::keep_log_after_close(*opened);
    try {
        for (const RowChange& change : changes) {
            if (!cc_switch::table_columns(*opened, "main", change.table)) return false;
            if (cc_switch::digest_at(*opened, "main", change.table, change.key) != change.before)
                return false;
        }
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, database);
    }
    return true;
}

}  // namespace varnel::purify
