#pragma once

// The SQL the purify runs on CC Switch's database: names checked against the table's columns as
// SQLite lists them (a name that is not there is never read as a string), rows told apart by key and
// kept as digests, so that a record of them holds no secret.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace varnel::purify::cc_switch {

// A name written into SQL as an identifier.
std::string sql_name(std::string_view name);

// Double-quoted text is an identifier on this connection, never a string: a column that is not
// there fails the statement.
void refuse_quoted_strings(SQLite::Database& database);

struct TableColumns {
    std::vector<std::string> names;        // every column, hidden ones included
    std::vector<std::string> insertable;   // those an INSERT may name (not hidden, not generated)
    std::vector<std::string> primary_key;  // in key order
};

// The table's columns in `schema` ("main" or an attached one); none when there is no such table.
std::optional<TableColumns> table_columns(SQLite::Database& database, std::string_view schema,
                                          std::string_view table);

bool has_column(const TableColumns& columns, std::string_view name);

// The columns that tell the table's rows apart: CC Switch's own key where the table has it, else
// its primary key, else every column.
std::vector<std::string> key_columns(std::string_view table, const TableColumns& columns);

// One value of a row as a record keeps it (a blob as its hex text).
nlohmann::json column_value(const SQLite::Column& column);
void bind_value(SQLite::Statement& statement, int index, const nlohmann::json& value);

// The digest of one row: every column of the statement's current row by name, in any order.
std::string row_digest(SQLite::Statement& row);
// The digest of the rows at one key: the same rows give the same digest, in any order.
std::string rows_digest(std::vector<std::string> digests);

// "a" IS ? AND "b" IS ? for the key's columns, bound in the same order by bind_key.
std::string key_condition(const nlohmann::json& key);
void bind_key(SQLite::Statement& statement, const nlohmann::json& key, int first = 1);

// The key of the statement's current row.
nlohmann::json row_key(SQLite::Statement& row, const std::vector<std::string>& key);

// The digest of the table's rows at the key in `schema`; none when it has none.
std::optional<std::string> digest_at(SQLite::Database& database, std::string_view schema,
                                     std::string_view table, const nlohmann::json& key);

// Claude Desktop's providers in the database, by id, each with its name as the user knows it (its
// id where it has no name as text); with `only`, that provider alone when it is there. Empty when
// the providers table lacks the columns that tell them.
std::map<std::string, std::string> claude_desktop_providers(SQLite::Database& database,
                                                            const std::optional<std::string>& only = {});

}  // namespace varnel::purify::cc_switch
