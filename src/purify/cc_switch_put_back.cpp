#include "purify/cc_switch_put_back.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_sql.hpp"
#include "purify/write_ahead.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/sqlite_transaction.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using namespace cc_switch;
using nlohmann::json;

// The transaction itself was undone under us (a trigger's RAISE(ROLLBACK)): nothing of it stays.
struct TransactionLost {
    std::string why;
};

bool is_pointer(const RowChange& change) {
    return change.table == settings_table && change.key.is_object() && change.key.size() == 1 &&
           change.key.value(std::string(key_column), std::string()) == current_provider_key;
}

bool is_gateway_token(const RowChange& change) {
    return change.table == settings_table && change.key.is_object() && change.key.size() == 1 &&
           change.key.value(std::string(key_column), std::string()) == gateway_token_key;
}

// What a row is to the user, said inside the reasons below; the sentence around it names the
// provider.
std::string what_row(const RowChange& change) {
    if (change.table == providers_table) return "服务商记录本身";
    if (change.table == endpoints_table) return "它的端点";
    if (change.table == health_table) return "它的健康检查记录";
    if (is_pointer(change)) return "当前指针";
    if (is_gateway_token(change)) return "用于 Claude Desktop 的网关令牌";
    return "一项设置";
}

// What the copy holds at a change's key, read before the live database's transaction begins.
struct CopyRows {
    std::vector<std::string> columns;     // the copy's columns an INSERT may name
    std::vector<std::vector<json>> rows;  // their values, row by row
    bool as_recorded = false;             // the copy's rows at the key are those the record names
};

std::string column_list(const std::vector<std::string>& columns) {
    std::string list;
    for (const std::string& name : columns) list += (list.empty() ? "" : ", ") + sql_name(name);
    return list;
}

// The values of `columns` of each row at the key, in any order the database gives them.
std::vector<std::vector<json>> rows_at(SQLite::Database& database, const std::string& table, const json& key,
                                       const std::vector<std::string>& columns) {
    std::vector<std::vector<json>> rows;
    if (columns.empty()) return rows;
    SQLite::Statement query(database, "SELECT " + column_list(columns) + " FROM main." + sql_name(table) +
                                          " WHERE " + key_condition(key));
    bind_key(query, key);
    while (query.executeStep()) {
        std::vector<json> values;
        for (int index = 0; index < query.getColumnCount(); ++index)
            values.push_back(column_value(query.getColumn(index)));
        rows.push_back(std::move(values));
    }
    return rows;
}

CopyRows read_copy_rows(SQLite::Database& copy, const RowChange& change) {
    CopyRows found;
    found.as_recorded = digest_at(copy, "main", change.table, change.key) == change.before;
    if (!change.before || !found.as_recorded) return found;
    if (const std::optional<TableColumns> columns = table_columns(copy, "main", change.table))
        found.columns = columns->insertable;
    found.rows = rows_at(copy, change.table, change.key, found.columns);
    return found;
}

// Whether the two hold the same rows, in any order.
bool same_rows(std::vector<std::vector<json>> a, std::vector<std::vector<json>> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// One text column of the live rows at the change's key; none when it has none.
std::optional<std::string> live_text_at(SQLite::Database& live, const RowChange& change,
                                        std::string_view column) {
    const std::optional<TableColumns> columns = table_columns(live, "main", change.table);
    if (!columns || !has_column(*columns, column)) return std::nullopt;
    const std::vector<std::vector<json>> rows =
        rows_at(live, change.table, change.key, {std::string(column)});
    if (rows.empty() || !rows.front().front().is_string()) return std::nullopt;
    return rows.front().front().get<std::string>();
}

// The provider whose rows these are, from the key, else the copy's rows, else the live ones; none
// for a change that is no provider's (the gateway token).
std::optional<std::string> provider_of(SQLite::Database& live, const RowChange& change,
                                       const CopyRows& copy) {
    auto from = [&](std::string_view column) -> std::optional<std::string> {
        const auto found = change.key.find(std::string(column));
        if (found != change.key.end() && found->is_string()) return found->get<std::string>();
        const auto at = std::find(copy.columns.begin(), copy.columns.end(), column);
        if (at != copy.columns.end() && !copy.rows.empty()) {
            const json& value = copy.rows.front()[static_cast<std::size_t>(at - copy.columns.begin())];
            if (value.is_string()) return value.get<std::string>();
        }
        return live_text_at(live, change, column);
    };
    if (change.table == providers_table) return from(id_column);
    if (change.table == endpoints_table || change.table == health_table) return from(provider_id_column);
    if (is_pointer(change)) return from(value_column);
    return std::nullopt;
}

struct Group {
    std::string provider;  // empty: a change of its own
    std::vector<std::size_t> rows;
    std::vector<std::size_t> pointers;
};

std::vector<Group> grouped(SQLite::Database& live, const std::vector<RowChange>& changes,
                           const std::vector<CopyRows>& copies) {
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_provider;
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const std::optional<std::string> provider = provider_of(live, changes[index], copies[index]);
        if (!provider) {
            groups.push_back(Group{{}, {index}, {}});
            continue;
        }
        auto [at, added] = by_provider.emplace(*provider, groups.size());
        if (added) groups.push_back(Group{*provider, {}, {}});
        Group& group = groups[at->second];
        (is_pointer(changes[index]) ? group.pointers : group.rows).push_back(index);
    }
    for (Group& group : groups)
        std::stable_sort(group.rows.begin(), group.rows.end(), [&](std::size_t a, std::size_t b) {
            return changes[a].table == providers_table && changes[b].table != providers_table;
        });
    return groups;
}

// Why the database refused one of our statements, in the user's words.
std::string refused(const SQLite::Exception& error, const std::string& what) {
    switch (error.getExtendedErrorCode()) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_ROWID:
            return fmt::format("{}与 CC Switch 此后写入的行冲突", what);
        default:
            return fmt::format("数据库拒绝写入{}（{}）", what, error.what());
    }
}

// Runs one statement of ours and checks it changed `expected` rows and, through triggers, no other.
std::optional<std::string> run_checked(SQLite::Database& live, SQLite::Statement& statement, int expected,
                                       const std::string& not_done, const std::string& what) {
    const sqlite3_int64 total_before = sqlite3_total_changes64(live.getHandle());
    try {
        statement.exec();
    } catch (const SQLite::Exception& error) {
        if (sqlite3_get_autocommit(live.getHandle()) != 0) throw TransactionLost{error.what()};
        return refused(error, what);
    }
    const sqlite3_int64 total = sqlite3_total_changes64(live.getHandle()) - total_before;
    // A trigger's RAISE(IGNORE) lets the statement through having done nothing.
    if (statement.getChanges() != expected) return not_done;
    if (total != expected) return fmt::format("写入{}时数据库还改动了其他行", what);
    return std::nullopt;
}

// Takes out the live rows at the key (those the recorded operation left), inside the transaction.
std::optional<std::string> take_out(SQLite::Database& live, const RowChange& change,
                                    const std::string& what) {
    const std::optional<TableColumns> columns = table_columns(live, "main", change.table);
    const int present = static_cast<int>(
        rows_at(live, change.table, change.key, columns ? columns->names : std::vector<std::string>{})
            .size());
    SQLite::Statement remove(
        live, "DELETE FROM main." + sql_name(change.table) + " WHERE " + key_condition(change.key));
    bind_key(remove, change.key);
    return run_checked(live, remove, present, fmt::format("数据库没有移除{}", what), what);
}

// The value of the copy's column in one of its rows; none when the copy has no such column.
std::optional<json> copy_value(const CopyRows& copy, const std::vector<json>& row, std::string_view column) {
    const auto at = std::find(copy.columns.begin(), copy.columns.end(), column);
    if (at == copy.columns.end()) return std::nullopt;
    return row[static_cast<std::size_t>(at - copy.columns.begin())];
}

// The copy's rows as they go back: a provider CC Switch marked current before the clean-up comes
// back unmarked where CC Switch has made another current since, so that its choice stands.
std::vector<std::vector<json>> rows_to_put_back(SQLite::Database& live, const RowChange& change,
                                                const CopyRows& copy) {
    std::vector<std::vector<json>> rows = copy.rows;
    if (change.table != providers_table) return rows;
    for (std::vector<json>& row : rows) {
        const std::optional<json> current = copy_value(copy, row, is_current_column);
        const std::optional<json> id = copy_value(copy, row, id_column);
        const std::optional<json> app = copy_value(copy, row, app_type_column);
        if (!current || !id || !id->is_string() || !app || *app != app_type) continue;
        if (!(current->is_number() && *current != 0) && *current != true) continue;
        if (!other_current_provider(live, id->get<std::string>())) continue;
        const auto at = std::find(copy.columns.begin(), copy.columns.end(), is_current_column);
        row[static_cast<std::size_t>(at - copy.columns.begin())] = 0;
    }
    return rows;
}

// Inserts the copy's rows at the key one by one, each pinned to ABORT on a conflict: a table's own
// ON CONFLICT REPLACE would otherwise delete the row CC Switch wrote, its IGNORE drop ours.
std::optional<std::string> insert_copy_rows(SQLite::Database& live, const RowChange& change,
                                            const CopyRows& copy, const std::string& what) {
    std::string marks;
    for (std::size_t index = 0; index < copy.columns.size(); ++index) marks += index == 0 ? "?" : ", ?";
    const std::vector<std::vector<json>> wanted = rows_to_put_back(live, change, copy);
    for (const std::vector<json>& row : wanted) {
        SQLite::Statement insert(live, "INSERT OR ABORT INTO main." + sql_name(change.table) + " (" +
                                           column_list(copy.columns) + ") VALUES (" + marks + ")");
        for (std::size_t index = 0; index < row.size(); ++index)
            bind_value(insert, static_cast<int>(index) + 1, row[index]);
        if (std::optional<std::string> why =
                run_checked(live, insert, 1, fmt::format("数据库没有写入{}，也未报错", what), what))
            return why;
    }
    if (!same_rows(rows_at(live, change.table, change.key, copy.columns), wanted))
        return fmt::format("数据库写入的{}与备份不同", what);
    return std::nullopt;
}

// What one put-back into the open transaction did: what its statements changed, read by key
// inside the transaction before and after them (the record of its undo). A change found already as
// the backup holds it was made by a run of this undo a kill cut short, whose record names it.
struct Applied {
    std::vector<RowChange> record;
};

// Puts one change back inside the open transaction; why not, when it cannot.
std::optional<std::string> apply(SQLite::Database& live, const RowChange& change, const CopyRows& copy,
                                 Applied& applied) {
    const std::string what = what_row(change);
    const std::optional<std::string> live_before = digest_at(live, "main", change.table, change.key);
    // Already as the backup holds it (put back by a run of this undo a kill cut short): put back,
    // with nothing to write and nothing this run's statements changed to record.
    if (live_before == change.before) return std::nullopt;
    if (live_before != change.after)
        return change.after ? fmt::format("CC Switch 此后改动了{}", what)
                            : fmt::format("CC Switch 此后在{}的位置写入了别的行", what);
    if (!copy.as_recorded) return fmt::format("备份中的{}与记录不符", what);
    if (live_before) {
        if (std::optional<std::string> why = take_out(live, change, what)) return why;
    }
    if (change.before) {
        if (std::optional<std::string> why = insert_copy_rows(live, change, copy, what)) return why;
    }
    applied.record.push_back(
        RowChange{change.table, change.key, live_before, digest_at(live, "main", change.table, change.key)});
    return std::nullopt;
}

// Everything a put-back says of the providers and reads of the copy, gathered before the live
// database's transaction.
struct PutBackPlan {
    const std::vector<RowChange>& changes;
    std::vector<CopyRows> copies;
    std::map<std::string, std::string> copy_names;
};

// The provider's name as the user knows it: the copy's, else the live database's, else its id.
std::string provider_name(SQLite::Database& live, const PutBackPlan& plan, const std::string& id) {
    if (const auto found = plan.copy_names.find(id); found != plan.copy_names.end()) return found->second;
    const std::map<std::string, std::string> live_names = claude_desktop_providers(live, id);
    if (const auto found = live_names.find(id); found != live_names.end()) return found->second;
    return id;
}

// The current pointer back, inside the provider's savepoint, only to a provider that is there.
void apply_pointer(SQLite::Database& live, const fs::path& path, const PutBackPlan& plan, const Group& group,
                   std::size_t pointer, Applied& applied, DatabasePutBack& result) {
    const RowChange& change = plan.changes[pointer];
    // Taking a pointer out needs no provider; setting one does.
    if (change.before && claude_desktop_providers(live, group.provider).empty()) {
        result.warnings.push_back(fmt::format("{} 的 {} 未放回：它指向的服务商「{}」不在数据库中",
                                              util::shown_path(path), current_provider_key,
                                              provider_name(live, plan, group.provider)));
        return;
    }
    if (const std::optional<std::string> chosen = other_current_provider(live, group.provider);
        change.before && chosen) {
        result.warnings.push_back(fmt::format("{} 的 {} 未放回：CC Switch 此后将当前服务商换成了「{}」。",
                                              util::shown_path(path), current_provider_key,
                                              provider_name(live, plan, *chosen)));
        return;
    }
    live.exec("SAVEPOINT put_back_pointer");
    if (const std::optional<std::string> why = apply(live, change, plan.copies[pointer], applied)) {
        live.exec("ROLLBACK TO put_back_pointer");
        result.warnings.push_back(
            fmt::format("{} 的 {} 未放回：{}。", util::shown_path(path), current_provider_key, *why));
    }
    live.exec("RELEASE put_back_pointer");
}

// A column of the live database that names a provider: CC Switch's own provider_id columns, and
// every column a declared foreign key points at the providers table.
struct ProviderReference {
    std::string table;
    std::string column;
};

std::vector<ProviderReference> provider_references(SQLite::Database& live) {
    std::vector<ProviderReference> found;
    auto add = [&](std::string table, std::string column) {
        for (const ProviderReference& known : found)
            if (known.table == table && known.column == column) return;
        found.push_back(ProviderReference{std::move(table), std::move(column)});
    };
    for (std::string_view table : {endpoints_table, health_table}) {
        const std::optional<TableColumns> columns = table_columns(live, "main", table);
        if (columns && has_column(*columns, provider_id_column))
            add(std::string(table), std::string(provider_id_column));
    }
    SQLite::Statement keys(live,
                           "SELECT m.name, k.\"from\" FROM main.sqlite_master AS m, "
                           "pragma_foreign_key_list(m.name, 'main') AS k WHERE m.type = 'table' AND "
                           "k.\"table\" = ? COLLATE NOCASE");
    keys.bind(1, std::string(providers_table));
    while (keys.executeStep()) add(keys.getColumn(0).getString(), keys.getColumn(1).getString());
    return found;
}

// The rows of the live database that name the provider, in tables of ours to count, less those at
// the keys the group itself takes out; the first table that keeps one. Taken out from under such a
// row (a newer endpoint CC Switch wrote), the provider would leave it pointing at nothing, or a
// cascade would delete it.
std::optional<std::string> newer_reference(SQLite::Database& live, const PutBackPlan& plan,
                                           const Group& group) {
    if (group.provider.empty()) return std::nullopt;
    const bool removes_provider = std::any_of(group.rows.begin(), group.rows.end(), [&](std::size_t index) {
        return plan.changes[index].table == providers_table && !plan.changes[index].before;
    });
    if (!removes_provider) return std::nullopt;
    for (const ProviderReference& reference : provider_references(live)) {
        const std::optional<TableColumns> columns = table_columns(live, "main", reference.table);
        if (!columns) continue;
        std::string filter = sql_name(reference.column) + " IS ?";
        const bool by_app = reference.table != providers_table && has_column(*columns, app_type_column);
        if (by_app) filter += " AND " + sql_name(app_type_column) + " IS ?";
        SQLite::Statement count(
            live, "SELECT count(*) FROM main." + sql_name(reference.table) + " WHERE " + filter);
        count.bind(1, group.provider);
        if (by_app) count.bind(2, std::string(app_type));
        std::int64_t referring = count.executeStep() ? count.getColumn(0).getInt64() : 0;
        for (std::size_t index : group.rows) {
            const RowChange& change = plan.changes[index];
            if (change.table != reference.table || change.before) continue;
            referring -=
                static_cast<std::int64_t>(rows_at(live, change.table, change.key, columns->names).size());
        }
        if (referring <= 0) continue;
        if (reference.table == endpoints_table) return std::string("CC Switch 此后写入的端点仍指向它");
        if (reference.table == health_table) return std::string("CC Switch 此后写入的健康检查记录仍指向它");
        return fmt::format("CC Switch 此后写入的表 {} 中的行仍指向它", reference.table);
    }
    return std::nullopt;
}

void put_back_group(SQLite::Database& live, const fs::path& path, const PutBackPlan& plan, const Group& group,
                    DatabasePutBack& result) {
    Applied own;
    live.exec("SAVEPOINT put_back_provider");
    std::optional<std::string> why = newer_reference(live, plan, group);
    for (std::size_t index : group.rows) {
        if (why) break;
        if ((why = apply(live, plan.changes[index], plan.copies[index], own))) break;
    }
    if (why) {
        live.exec("ROLLBACK TO put_back_provider");
        live.exec("RELEASE put_back_provider");
        if (group.provider.empty()) {
            result.warnings.push_back(fmt::format("{} 中的一项未放回：{}。", util::shown_path(path), *why));
        } else {
            result.providers_left_out.insert(group.provider);
            // Named so in what settings.json's put-back says too, also when the copy lacks it.
            result.provider_names.emplace(group.provider, provider_name(live, plan, group.provider));
            result.warnings.push_back(
                fmt::format("CC Switch 的服务商「{}」未放回，其行与指向它的指针也未放回：{}。",
                            provider_name(live, plan, group.provider), *why));
        }
        return;
    }
    for (std::size_t pointer : group.pointers) apply_pointer(live, path, plan, group, pointer, own, result);
    live.exec("RELEASE put_back_provider");
    if (!own.record.empty()) ++result.written;
    result.record.insert(result.record.end(), own.record.begin(), own.record.end());
}

}  // namespace

std::optional<std::string> other_current_provider(SQLite::Database& live, const std::string& id) {
    const std::optional<TableColumns> columns = table_columns(live, "main", providers_table);
    if (!columns || !has_column(*columns, is_current_column) || !has_column(*columns, id_column) ||
        !has_column(*columns, app_type_column))
        return std::nullopt;
    SQLite::Statement query(live, "SELECT " + sql_name(id_column) + " FROM main." +
                                      sql_name(providers_table) + " WHERE " + sql_name(app_type_column) +
                                      " IS ? AND " + sql_name(is_current_column) + " AND " +
                                      sql_name(id_column) + " IS NOT ? LIMIT 1");
    query.bind(1, std::string(app_type));
    query.bind(2, id);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
}

base::Result<PutBackDatabases> open_for_put_back(const fs::path& staged, const fs::path& live,
                                                 DatabasePutBack& refusal) {
    PutBackDatabases databases;
    const bool keep_log = util::has_log_beside(live);
    base::Result<SQLite::Database> opened = util::open_database(live, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return std::move(opened).error();
    databases.live.emplace(std::move(opened).value());
    SQLite::Database& database = *databases.live;
    // The log and its index were there before us, and stay there after us.
    if (keep_log) util::keep_log_after_close(database);
    refuse_quoted_strings(database);
    try {
        database.exec("SELECT count(*) FROM sqlite_master");
    } catch (const SQLite::Exception& error) {
        if (!util::is_unreadable_database_error(error.getErrorCode()))
            return util::command_error_from_sqlite(error, live);
        refusal.refused = true;
        refusal.warnings.push_back(fmt::format("{} 无法作为数据库读取（{}），其中的行均未放回",
                                               util::shown_path(live), error.what()));
        return databases;
    }
    base::Result<SQLite::Database> copy = util::open_database(staged, SQLite::OPEN_READWRITE);
    if (!copy) return std::move(copy).error();
    databases.copy.emplace(std::move(copy).value());
    refuse_quoted_strings(*databases.copy);
    try {
        SQLite::Statement check(*databases.copy, "PRAGMA main.quick_check");
        const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : "no answer";
        if (verdict != "ok") return base::tool_failure("备份中的 CC Switch 数据库未通过检查：" + verdict);
        refusal.provider_names = claude_desktop_providers(*databases.copy);
    } catch (const SQLite::Exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return databases;
}

std::vector<std::string> missing_for(PutBackDatabases& databases, const std::vector<RowChange>& changes) {
    std::set<std::string> seen;
    std::vector<std::string> missing;
    auto lacks = [&](std::string name) {
        if (seen.insert(name).second) missing.push_back(std::move(name));
    };
    auto need = [&](std::string_view table, const std::vector<std::string>& columns) {
        const std::optional<TableColumns> live = table_columns(*databases.live, "main", table);
        if (!live) return lacks(std::string(table));
        for (const std::string& column : columns)
            if (!has_column(*live, column)) lacks(std::string(table) + "." + column);
    };
    if (changes.empty()) return missing;
    // Whose rows are whose, and whether a pointer names a provider that is there.
    need(providers_table, {std::string(id_column), std::string(app_type_column)});
    for (const RowChange& change : changes) {
        std::vector<std::string> columns;
        for (const auto& [column, value] : change.key.items()) columns.push_back(column);
        if (change.before) {
            if (const std::optional<TableColumns> copy = table_columns(*databases.copy, "main", change.table))
                columns.insert(columns.end(), copy->insertable.begin(), copy->insertable.end());
        }
        need(change.table, columns);
    }
    return missing;
}

base::Status put_back_in_groups(PutBackDatabases& databases, const fs::path& live,
                                const std::vector<RowChange>& changes, DatabasePutBack& result,
                                const WriteAhead& ahead) {
    PutBackPlan plan{changes, {}, {}};
    try {
        for (const RowChange& change : changes)
            plan.copies.push_back(read_copy_rows(*databases.copy, change));
        plan.copy_names = claude_desktop_providers(*databases.copy);
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    SQLite::Database& database = *databases.live;
    try {
        util::SqliteTransaction transaction(database);
        for (const Group& group : grouped(database, changes, plan.copies))
            put_back_group(database, live, plan, group, result);
        // On the disk before the rows are: a kill after the commit leaves them recorded.
        if (!result.record.empty()) {
            if (base::Status logged = write_ahead_rows(ahead, live, result.record); !logged) return logged;
        }
        transaction.commit();
    } catch (const TransactionLost& lost) {
        // Nothing of it stays; the providers keep their names for the words of what was left out.
        std::map<std::string, std::string> names = std::move(result.provider_names);
        result = DatabasePutBack{};
        result.provider_names = std::move(names);
        result.refused = true;
        result.warnings.push_back(fmt::format("{} 中的放回被数据库整个撤销（{}），其中的行均未放回",
                                              util::shown_path(live), lost.why));
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, live);
    }
    return {};
}

}  // namespace varnel::purify
