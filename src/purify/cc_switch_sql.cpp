/*
 * Turns table rows into JSON keys and SHA-256 digests, and keys back into SQL conditions with
 * their bound values. table_columns reads a table's layout, key_columns picks the columns that
 * identify a row, and row_key takes those from a statement's current row. digest_at then finds the
 * rows at such a key again and hashes them, so a caller can compare the digests from before and
 * after a change. Key text and key values are produced separately, so key_condition and bind_key
 * must be given the same JSON object.
 */
#include "purify/cc_switch_sql.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "purify/cc_switch_names.hpp"
#include "util/crypto.hpp"
#include "util/json_dump.hpp"

namespace varnel::purify::cc_switch {
namespace {

// CC Switch's keys for the tables that have one.
const std::map<std::string_view, std::vector<std::string>>& known_keys() {
    static const std::map<std::string_view, std::vector<std::string>> keys = {
        {providers_table, {std::string(id_column), std::string(app_type_column)}},
        {health_table, {std::string(provider_id_column), std::string(app_type_column)}},
        {settings_table, {std::string(key_column)}},
    };
    return keys;
}

}  // namespace

std::string sql_name(std::string_view name) {
    std::string out = "\"";
    // An embedded quote is doubled so it cannot end the identifier early: a"b becomes "a""b".
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void refuse_quoted_strings(SQLite::Database& database) {
    // SQLite keeps separate switches for queries and for schema statements, so both are turned
    // off.
    sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

std::optional<TableColumns> table_columns(SQLite::Database& database, std::string_view schema,
                                          std::string_view table) {
    TableColumns columns;
    std::vector<std::pair<int, std::string>> key;
    SQLite::Statement info(database, "PRAGMA " + sql_name(schema) + ".table_xinfo(" + sql_name(table) + ")");
    while (info.executeStep()) {
        const std::string name = info.getColumn(1).getString();
        columns.names.push_back(name);
        // Field 6 of table_xinfo is 0 for an ordinary column and nonzero for a hidden or generated
        // one.
        if (info.getColumn(6).getInt() == 0) columns.insertable.push_back(name);
        // Field 5 is the column's 1-based place in the primary key, or 0 outside it. Rows arrive
        // in table order, so PRIMARY KEY (b, a) on a table (a, b) collects (2, a), (1, b), and the
        // sort below yields b, a.
        if (const int position = info.getColumn(5).getInt(); position > 0) key.emplace_back(position, name);
    }
    if (columns.names.empty()) return std::nullopt;
    std::sort(key.begin(), key.end());
    for (const auto& [position, name] : key) columns.primary_key.push_back(name);
    return columns;
}

bool has_column(const TableColumns& columns, std::string_view name) {
    return std::find(columns.names.begin(), columns.names.end(), name) != columns.names.end();
}

std::vector<std::string> key_columns(std::string_view table, const TableColumns& columns) {
    if (auto known = known_keys().find(table); known != known_keys().end()) {
        // The known key counts only when the table has all of its columns; with one missing, the
        // choice falls through to the primary key.
        if (std::all_of(known->second.begin(), known->second.end(),
                        [&](const std::string& name) { return has_column(columns, name); }))
            return known->second;
    }
    if (!columns.primary_key.empty()) return columns.primary_key;
    // Identical rows share this key, so one key may stand for several rows.
    return columns.names;
}

nlohmann::json column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return column.getInt64();
        case SQLITE_FLOAT:
            return column.getDouble();
        case SQLITE_TEXT:
            return column.getString();
        case SQLITE_BLOB: {
            const std::string bytes(static_cast<const char*>(column.getBlob()),
                                    static_cast<std::size_t>(column.getBytes()));
            // The wrapping object keeps a blob distinct from text holding the same hex digits, and
            // bind_value recognises it by this member.
            return nlohmann::json{{"blob", util::to_hex_lower(bytes)}};
        }
        default:
            return nullptr;
    }
}

void bind_value(SQLite::Statement& statement, int index, const nlohmann::json& value) {
    if (value.is_string()) {
        statement.bind(index, value.get<std::string>());
    } else if (value.is_number_integer()) {
        // Must come before the is_number test, which also accepts integers: as a double, a value
        // beyond 2^53 could lose digits and no longer match its row.
        statement.bind(index, value.get<std::int64_t>());
    } else if (value.is_number()) {
        statement.bind(index, value.get<double>());
    } else if (value.is_object() && value.contains("blob") && value["blob"].is_string()) {
        std::string bytes;
        const std::string hex = value["blob"].get<std::string>();
        // Two digits make one byte: "0aff" gives 10, then 255. An odd last digit is ignored, and a
        // pair that does not start with a hex digit makes stoi throw.
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        // Binds NULL, for JSON null and for any other kind not handled above.
        statement.bind(index);
    }
}

std::string row_digest(SQLite::Statement& row) {
    // A JSON object here keeps its members sorted by name, so the order in which the statement
    // selects columns does not alter the digest.
    nlohmann::json values = nlohmann::json::object();
    for (int index = 0; index < row.getColumnCount(); ++index)
        values[row.getColumnName(index)] = column_value(row.getColumn(index));
    return util::sha256_hex(util::dump_json_lossy(values));
}

std::string rows_digest(std::vector<std::string> digests) {
    // SQLite promises no row order without ORDER BY, hence the sort. Duplicates stay in the list,
    // so losing one of two identical rows still changes the result.
    std::sort(digests.begin(), digests.end());
    std::string joined;
    for (const std::string& digest : digests) joined += digest + ",";
    return util::sha256_hex(joined);
}

std::string key_condition(const nlohmann::json& key) {
    std::string condition;
    // IS also matches NULL to NULL, where = would match nothing, so a key with a null value still
    // finds its row.
    for (const auto& [column, value] : key.items())
        condition += (condition.empty() ? "" : " AND ") + sql_name(column) + " IS ?";
    // An empty key selects no row; an empty condition would leave a dangling WHERE.
    return condition.empty() ? "0" : condition;
}

void bind_key(SQLite::Statement& statement, const nlohmann::json& key, int first) {
    int index = first;
    // Items come in the same name order as in key_condition. With `first` 3, a two-column key
    // fills parameters 3 and 4, leaving 1 and 2 to the caller.
    for (const auto& [column, value] : key.items()) bind_value(statement, index++, value);
}

nlohmann::json row_key(SQLite::Statement& row, const std::vector<std::string>& key) {
    nlohmann::json value = nlohmann::json::object();
    for (int index = 0; index < row.getColumnCount(); ++index) {
        const std::string name = row.getColumnName(index);
        // A key column the statement did not select is silently left out, which would widen the
        // condition built from this key, so the caller must select them all.
        if (std::find(key.begin(), key.end(), name) != key.end())
            value[name] = column_value(row.getColumn(index));
    }
    return value;
}

std::optional<std::string> digest_at(SQLite::Database& database, std::string_view schema,
                                     std::string_view table, const nlohmann::json& key) {
    // Every column, hidden ones included, so that the digest is the one the record keeps.
    const std::optional<TableColumns> columns = table_columns(database, schema, table);
    if (!columns) return std::nullopt;
    std::string names;
    // Columns are listed by name because SELECT * omits hidden ones.
    for (const std::string& name : columns->names) names += (names.empty() ? "" : ", ") + sql_name(name);
    SQLite::Statement query(database, "SELECT " + names + " FROM " + sql_name(schema) + "." +
                                          sql_name(table) + " WHERE " + key_condition(key));
    bind_key(query, key);
    std::vector<std::string> digests;
    while (query.executeStep()) digests.push_back(row_digest(query));
    // A missing table and a key without rows both give none, so a deleted row shows as a digest
    // before and none after.
    if (digests.empty()) return std::nullopt;
    return rows_digest(std::move(digests));
}

std::map<std::string, std::string> claude_desktop_providers(SQLite::Database& database,
                                                            const std::optional<std::string>& only) {
    std::map<std::string, std::string> providers;
    const std::optional<TableColumns> columns = table_columns(database, "main", providers_table);
    if (!columns || !has_column(*columns, id_column) || !has_column(*columns, app_type_column))
        return providers;
    // Without a name column, NULL takes its place, so field 1 exists either way and the id serves
    // as the name.
    const bool named = has_column(*columns, name_column);
    SQLite::Statement query(database, "SELECT " + sql_name(id_column) + ", " +
                                          (named ? sql_name(name_column) : std::string("NULL")) +
                                          " FROM main." + sql_name(providers_table) + " WHERE " +
                                          sql_name(app_type_column) + " IS ?" +
                                          (only ? " AND " + sql_name(id_column) + " IS ?" : ""));
    query.bind(1, std::string(app_type));
    if (only) query.bind(2, *only);
    while (query.executeStep()) {
        const SQLite::Column id = query.getColumn(0);
        // An id stored as a number, blob or NULL is skipped, since the map is keyed by text.
        if (!id.isText()) continue;
        const SQLite::Column name = query.getColumn(1);
        // With duplicate ids, emplace keeps the first row's name.
        providers.emplace(id.getString(), name.isText() ? name.getString() : id.getString());
    }
    return providers;
}

}  // namespace varnel::purify::cc_switch
