/*
 * Lists the rows that a database copy holds, reading them through SQLite from a staged copy opened
 * for writing. For each table that is there it selects the key columns, gathers the keys, then
 * takes a digest of the row at each key. Each result has no state before, which is how
 * completed_entry in write_ahead.cpp knows a database that was written whole.
 */
#include "purify/whole_database_record.hpp"

#include <map>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_sql.hpp"
#include "util/database.hpp"

namespace varnel::purify {

base::Result<std::vector<RowChange>> rows_of_whole_database(const std::filesystem::path& copy) {
    base::Result<StagedCopy> staged = StagedCopy::stage(copy);
    if (!staged) return std::move(staged).error();
    base::Result<SQLite::Database> opened = util::open_database(staged->path(), SQLite::OPEN_READWRITE);
    if (!opened) return std::move(opened).error();
    cc_switch::refuse_quoted_strings(*opened);
    std::vector<RowChange> rows;
    try {
        for (std::string_view table : {cc_switch::providers_table, cc_switch::endpoints_table,
                                       cc_switch::health_table, cc_switch::settings_table}) {
            const std::optional<cc_switch::TableColumns> columns =
                cc_switch::table_columns(*opened, "main", table);
            if (!columns) continue;
            const std::vector<std::string> key = cc_switch::key_columns(table, *columns);
            std::string names;
            for (const std::string& name : key)
                names += (names.empty() ? "" : ", ") + cc_switch::sql_name(name);
            SQLite::Statement query(*opened, "SELECT " + names + " FROM main." + cc_switch::sql_name(table));
            // Keyed by the dumped text, so a key met twice gives one row and the result follows
            // the order of these texts, not the scan. The query has run to its end before
            // digest_at reads on the same connection.
            std::map<std::string, nlohmann::json> keys;
            while (query.executeStep()) {
                nlohmann::json row = cc_switch::row_key(query, key);
                keys.emplace(row.dump(), std::move(row));
            }
            for (auto& [text, row] : keys) {
                std::optional<std::string> after = cc_switch::digest_at(*opened, "main", table, row);
                rows.push_back(RowChange{std::string(table), std::move(row), std::nullopt, std::move(after)});
            }
        }
    } catch (const std::exception& error) {
        // Rows gathered so far are dropped, and the error names the path the caller gave, not the
        // staged one.
        return util::command_error_from_sqlite(error, copy);
    }
    return rows;
}

}  // namespace varnel::purify
