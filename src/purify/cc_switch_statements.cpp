#include "purify/cc_switch_statements.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_sql.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/sqlite_transaction.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using namespace cc_switch;

// A condition on one table's columns and the values bound to it, in order.
struct RowFilter {
    std::vector<std::pair<std::string_view, std::string>> equal;  // column = value
};

std::string filter_condition(const RowFilter& filter) {
    std::string condition;
    for (const auto& [column, value] : filter.equal)
        condition += (condition.empty() ? "" : " AND ") + sql_name(column) + " IS ?";
    return condition;
}

void bind_filter(SQLite::Statement& statement, const RowFilter& filter) {
    int index = 1;
    for (const auto& [column, value] : filter.equal) statement.bind(index++, value);
}

// Deletes the table's rows the filter names, inside the open transaction, and records what the
// statement changed: the rows at each key it touched, read by key before and after it. A table (or
// a column) an older CC Switch lacks has nothing to delete. The rows deleted.
int delete_rows(SQLite::Database& database, std::string_view table, const RowFilter& filter,
                std::vector<RowChange>& record) {
    const std::optional<TableColumns> columns = table_columns(database, "main", table);
    if (!columns) return 0;
    for (const auto& [column, value] : filter.equal)
        if (!has_column(*columns, column)) return 0;
    const std::vector<std::string> key = key_columns(table, *columns);
    std::string names;
    for (const std::string& name : key) names += (names.empty() ? "" : ", ") + sql_name(name);
    const std::string where = " FROM main." + sql_name(table) + " WHERE " + filter_condition(filter);
    std::map<std::string, RowChange> touched;
    SQLite::Statement keys(database, "SELECT " + names + where);
    bind_filter(keys, filter);
    while (keys.executeStep()) {
        const nlohmann::json at = row_key(keys, key);
        touched.emplace(at.dump(), RowChange{std::string(table), at, std::nullopt, std::nullopt});
    }
    for (auto& [text, change] : touched) change.before = digest_at(database, "main", table, change.key);
    SQLite::Statement remove(database, "DELETE" + where);
    bind_filter(remove, filter);
    const int deleted = remove.exec();
    for (auto& [text, change] : touched) {
        change.after = digest_at(database, "main", table, change.key);
        if (change.before != change.after) record.push_back(std::move(change));
    }
    return deleted;
}

const std::string app(app_type);

// Every Claude Desktop provider goes, and with them what they share. The provider rows deleted.
int remove_every_provider(SQLite::Database& database, std::vector<RowChange>& record) {
    const int deleted = delete_rows(database, providers_table, {{{app_type_column, app}}}, record);
    delete_rows(database, endpoints_table, {{{app_type_column, app}}}, record);
    delete_rows(database, health_table, {{{app_type_column, app}}}, record);
    delete_rows(database, settings_table, {{{key_column, std::string(gateway_token_key)}}}, record);
    delete_rows(database, settings_table, {{{key_column, std::string(current_provider_key)}}}, record);
    return deleted;
}

struct ChosenRemoval {
    int deleted = 0;
    bool pointer_cleared = false;
};

// Only the chosen providers with the rows that are theirs alone; the gateway token the others
// share stays. The current pointer goes when it names one of them: CC Switch would otherwise
// point at a provider that is gone.
ChosenRemoval remove_chosen_providers(SQLite::Database& database, const std::set<std::string>& ids,
                                      std::vector<RowChange>& record) {
    ChosenRemoval removal;
    for (const std::string& id : ids) {
        removal.deleted +=
            delete_rows(database, providers_table, {{{app_type_column, app}, {id_column, id}}}, record);
        delete_rows(database, endpoints_table, {{{app_type_column, app}, {provider_id_column, id}}}, record);
        delete_rows(database, health_table, {{{app_type_column, app}, {provider_id_column, id}}}, record);
        removal.pointer_cleared |=
            delete_rows(database, settings_table,
                        {{{key_column, std::string(current_provider_key)}, {value_column, id}}}, record) > 0;
    }
    return removal;
}

// The names of the chosen Claude Desktop providers (their ids where they have none), read before
// they go, for the words of the outcome.
std::vector<std::string> provider_names(const std::map<std::string, std::string>& present,
                                        const std::set<std::string>& ids) {
    std::vector<std::string> names;
    for (const std::string& id : ids) {
        const auto found = present.find(id);
        names.push_back(found != present.end() ? found->second : id);
    }
    return names;
}

// The providers' columns the clean-up tells its rows by; what of them the database lacks.
std::vector<std::string> missing_provider_columns(SQLite::Database& database) {
    const std::optional<TableColumns> columns = table_columns(database, "main", providers_table);
    if (!columns) return {std::string(providers_table)};
    std::vector<std::string> missing;
    for (std::string_view column : {id_column, app_type_column})
        if (!has_column(*columns, column))
            missing.push_back(std::string(providers_table) + "." + std::string(column));
    return missing;
}

}  // namespace

base::Result<DatabaseCleanUp> clean_cc_switch_database(const fs::path& path, const std::set<std::string>& ids,
                                                       const WriteAhead& ahead) {
    base::Result<SQLite::Database> opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return base::tool_failure("无法打开 CC Switch 数据库：" + opened.error().message);
    SQLite::Database& database = *opened;
    refuse_quoted_strings(database);
    DatabaseCleanUp done;
    try {
        if (std::vector<std::string> missing = missing_provider_columns(database); !missing.empty()) {
            std::string what;
            for (const std::string& name : missing) what += (what.empty() ? "" : "、") + name;
            return base::tool_failure(fmt::format("{} 缺少 {}，未作任何改动", util::shown_path(path), what));
        }
        util::SqliteTransaction transaction(database);
        const std::map<std::string, std::string> present = claude_desktop_providers(database);
        done.removed_names = provider_names(present, ids);
        done.every_provider = std::all_of(present.begin(), present.end(), [&](const auto& provider) {
            return ids.count(provider.first) != 0;
        });
        if (done.every_provider) {
            done.deleted = remove_every_provider(database, done.record);
        } else {
            const ChosenRemoval removal = remove_chosen_providers(database, ids, done.record);
            done.deleted = removal.deleted;
            done.pointer_cleared = removal.pointer_cleared;
        }
        if (base::Status logged = write_ahead_rows(ahead, path, done.record); !logged)
            throw std::runtime_error(logged.error().message);
        transaction.commit();
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, path);
    }
    return done;
}

}  // namespace varnel::purify
