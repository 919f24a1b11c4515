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
#include "util/database.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using namespace cc_switch;

// The transaction itself was undone under us (a trigger's RAISE(ROLLBACK)): nothing of it stays.
struct TransactionLost {
    std::string why;
};

bool is_pointer(const RowChange& change) {
    return change.table == settings_table && change.key.is_object() && change.key.size() == 1 &&
           change.key.value(std::string(key_column), std::string()) == current_provider_key;
}

// One column of the rows at the change's key: the copy's where the change puts rows back, else the
// live database's.
std::optional<std::string> text_at(SQLite::Database& database, const RowChange& change,
                                   std::string_view column) {
    const char* schema = change.before ? attached_schema : "main";
    const std::optional<TableColumns> columns = table_columns(database, schema, change.table);
    if (!columns || !has_column(*columns, column)) return std::nullopt;
    SQLite::Statement query(database, "SELECT " + sql_name(column) + " FROM " + sql_name(schema) + "." +
                                          sql_name(change.table) + " WHERE " + key_condition(change.key));
    bind_key(query, change.key);
    if (!query.executeStep() || !query.getColumn(0).isText()) return std::nullopt;
    return query.getColumn(0).getString();
}

// The provider whose rows these are; none for a change that is no provider's (the gateway token).
std::optional<std::string> provider_of(SQLite::Database& database, const RowChange& change) {
    auto from_key = [&](std::string_view column) -> std::optional<std::string> {
        const auto found = change.key.find(std::string(column));
        if (found != change.key.end() && found->is_string()) return found->get<std::string>();
        return text_at(database, change, column);
    };
    if (change.table == providers_table) return from_key(id_column);
    if (change.table == endpoints_table || change.table == health_table) return from_key(provider_id_column);
    if (is_pointer(change)) return text_at(database, change, value_column);
    return std::nullopt;
}

struct Group {
    std::string provider;  // empty: a change of its own
    std::vector<const RowChange*> rows;
    std::vector<const RowChange*> pointers;
};

std::vector<Group> grouped(SQLite::Database& database, const std::vector<RowChange>& changes) {
    std::vector<Group> groups;
    std::map<std::string, std::size_t> by_provider;
    for (const RowChange& change : changes) {
        const std::optional<std::string> provider = provider_of(database, change);
        if (!provider) {
            groups.push_back(Group{{}, {&change}, {}});
            continue;
        }
        auto [at, added] = by_provider.emplace(*provider, groups.size());
        if (added) groups.push_back(Group{*provider, {}, {}});
        Group& group = groups[at->second];
        (is_pointer(change) ? group.pointers : group.rows).push_back(&change);
    }
    for (Group& group : groups)
        std::stable_sort(group.rows.begin(), group.rows.end(), [](const RowChange* a, const RowChange* b) {
            return a->table == providers_table && b->table != providers_table;
        });
    return groups;
}

// The provider's name as the user knows it: the copy's, else the live database's, else its id.
std::string provider_name(SQLite::Database& database, const std::string& id) {
    for (const char* schema : {attached_schema, "main"}) {
        const std::optional<TableColumns> columns = table_columns(database, schema, providers_table);
        if (!columns || !has_column(*columns, name_column) || !has_column(*columns, id_column)) continue;
        SQLite::Statement query(database, "SELECT " + sql_name(name_column) + " FROM " + sql_name(schema) +
                                              "." + sql_name(providers_table) + " WHERE " +
                                              sql_name(id_column) + " IS ? AND " + sql_name(app_type_column) +
                                              " IS ?");
        query.bind(1, id);
        query.bind(2, std::string(app_type));
        if (query.executeStep() && query.getColumn(0).isText()) return query.getColumn(0).getString();
    }
    return id;
}

bool provider_present(SQLite::Database& database, const std::string& id) {
    SQLite::Statement query(database, "SELECT 1 FROM main." + sql_name(providers_table) + " WHERE " +
                                          sql_name(id_column) + " IS ? AND " + sql_name(app_type_column) +
                                          " IS ?");
    query.bind(1, id);
    query.bind(2, std::string(app_type));
    return query.executeStep();
}

// Puts one change back inside the open transaction; why not, when it cannot. What its statements
// changed, read by key inside the transaction before and after them, goes to `record`.
std::optional<std::string> apply(SQLite::Database& database, const RowChange& change,
                                 std::vector<RowChange>& record) {
    const std::string where = fmt::format("{}（{}）", change.table, shown_key(change.key));
    const std::optional<std::string> live_before = digest_at(database, "main", change.table, change.key);
    // Already as the backup holds it (an undo a kill cut short, run again at start): nothing to
    // write, and nothing of ours to record.
    if (live_before == change.before) return std::nullopt;
    if (live_before != change.after)
        return change.after ? fmt::format("CC Switch 此后改动了 {} 的行", where)
                            : fmt::format("CC Switch 此后又用了 {}", where);
    if (digest_at(database, attached_schema, change.table, change.key) != change.before)
        return fmt::format("备份中 {} 的行与记录不符", where);
    try {
        SQLite::Statement remove(
            database, "DELETE FROM main." + sql_name(change.table) + " WHERE " + key_condition(change.key));
        bind_key(remove, change.key);
        remove.exec();
        if (change.before) {
            const std::optional<TableColumns> copy = table_columns(database, attached_schema, change.table);
            std::string columns;
            for (const std::string& name : copy->insertable)
                columns += (columns.empty() ? "" : ", ") + sql_name(name);
            SQLite::Statement insert(database, "INSERT INTO main." + sql_name(change.table) + " (" + columns +
                                                   ") SELECT " + columns + " FROM " + attached_schema + "." +
                                                   sql_name(change.table) + " WHERE " +
                                                   key_condition(change.key));
            bind_key(insert, change.key);
            insert.exec();
        }
    } catch (const SQLite::Exception& error) {
        if (sqlite3_get_autocommit(database.getHandle()) != 0) throw TransactionLost{error.what()};
        return fmt::format("{}：{}", where, error.what());
    }
    record.push_back(RowChange{change.table, change.key, live_before,
                               digest_at(database, "main", change.table, change.key)});
    return std::nullopt;
}

// The current pointer back, inside the provider's savepoint, only to a provider that is there.
void apply_pointer(SQLite::Database& database, const fs::path& live, const Group& group,
                   const RowChange& pointer, std::vector<RowChange>& record, DatabasePutBack& result) {
    // Taking a pointer out needs no provider; setting one does.
    if (pointer.before && !provider_present(database, group.provider)) {
        result.warnings.push_back(fmt::format("{} 的 {} 未放回：它指向的服务商「{}」不在数据库中",
                                              util::shown_path(live), current_provider_key,
                                              provider_name(database, group.provider)));
        return;
    }
    database.exec("SAVEPOINT put_back_pointer");
    if (const std::optional<std::string> why = apply(database, pointer, record)) {
        database.exec("ROLLBACK TO put_back_pointer");
        result.warnings.push_back(fmt::format("{} 的 {} 保持 CC Switch 所设的值：{}", util::shown_path(live),
                                              current_provider_key, *why));
    }
    database.exec("RELEASE put_back_pointer");
}

void put_back_group(SQLite::Database& database, const fs::path& live, const Group& group,
                    DatabasePutBack& result) {
    std::vector<RowChange> own;
    database.exec("SAVEPOINT put_back_provider");
    std::optional<std::string> why;
    for (const RowChange* change : group.rows) {
        if ((why = apply(database, *change, own))) break;
    }
    if (why) {
        database.exec("ROLLBACK TO put_back_provider");
        database.exec("RELEASE put_back_provider");
        if (!group.provider.empty()) result.providers_left_out.insert(group.provider);
        if (group.provider.empty()) {
            result.warnings.push_back(fmt::format("{} 中的一项未放回：{}", util::shown_path(live), *why));
        } else {
            result.warnings.push_back(
                fmt::format("CC Switch 的服务商「{}」未放回，其行与指向它的指针也未放回：{}",
                            provider_name(database, group.provider), *why));
        }
        return;
    }
    for (const RowChange* pointer : group.pointers)
        apply_pointer(database, live, group, *pointer, own, result);
    database.exec("RELEASE put_back_provider");
    if (!own.empty()) ++result.written;
    result.record.insert(result.record.end(), own.begin(), own.end());
}

}  // namespace

base::Result<AttachedDatabase> attach_for_put_back(const fs::path& staged, const fs::path& live,
                                                   DatabasePutBack& refusal) {
    AttachedDatabase attached;
    const bool keep_log = util::has_log_beside(live);
    base::Result<SQLite::Database> opened = util::open_database(live, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return std::move(opened).error();
    attached.database.emplace(std::move(opened).value());
    SQLite::Database& database = *attached.database;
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
        return attached;
    }
    try {
        SQLite::Statement statement(database, std::string("ATTACH DATABASE ?1 AS ") + attached_schema);
        statement.bind(1, staged.string());
        statement.exec();
        SQLite::Statement check(database, std::string("PRAGMA ") + attached_schema + ".quick_check");
        const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : "no answer";
        if (verdict != "ok") return base::tool_failure("备份中的 CC Switch 数据库未通过检查：" + verdict);
    } catch (const SQLite::Exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return attached;
}

std::vector<std::string> missing_for(SQLite::Database& database, const std::vector<RowChange>& changes) {
    std::set<std::string> seen;
    std::vector<std::string> missing;
    auto lacks = [&](std::string name) {
        if (seen.insert(name).second) missing.push_back(std::move(name));
    };
    auto need = [&](std::string_view table, const std::vector<std::string>& columns) {
        const std::optional<TableColumns> live = table_columns(database, "main", table);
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
            if (const std::optional<TableColumns> copy =
                    table_columns(database, attached_schema, change.table))
                columns.insert(columns.end(), copy->insertable.begin(), copy->insertable.end());
        }
        need(change.table, columns);
    }
    return missing;
}

base::Status put_back_in_groups(SQLite::Database& database, const fs::path& live,
                                const std::vector<RowChange>& changes, DatabasePutBack& result) {
    bool in_transaction = false;
    try {
        database.exec("BEGIN IMMEDIATE");
        in_transaction = true;
        for (const Group& group : grouped(database, changes)) put_back_group(database, live, group, result);
        database.exec("COMMIT");
        in_transaction = false;
        database.exec(std::string("DETACH DATABASE ") + attached_schema);
    } catch (const TransactionLost& lost) {
        result = DatabasePutBack{};
        result.refused = true;
        result.warnings.push_back(fmt::format("{} 中的放回被数据库整个撤销（{}），其中的行均未放回",
                                              util::shown_path(live), lost.why));
    } catch (const std::exception& error) {
        if (in_transaction) {
            try {
                database.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
        return util::command_error_from_sqlite(error, live);
    }
    return {};
}

}  // namespace varnel::purify
