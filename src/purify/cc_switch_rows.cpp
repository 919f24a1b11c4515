#include "purify/cc_switch_rows.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "util/crypto.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/json_dump.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr const char* staged_suffix = ".purify-undo-tmp";
constexpr const char* copy_schema = "restore_source";

// CC Switch's keys for the tables that have one; a table without is keyed by its primary key, else
// by all its columns.
const std::map<std::string, std::vector<std::string>, std::less<>>& known_keys() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> keys = {
        {"providers", {"id", "app_type"}},
        {"provider_health", {"provider_id", "app_type"}},
        {"settings", {"key"}},
    };
    return keys;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

struct TableColumns {
    std::vector<std::string> names;
    std::vector<std::string> primary_key;  // in key order
};

TableColumns table_columns(SQLite::Database& database, const std::string& schema, const std::string& table) {
    TableColumns columns;
    std::vector<std::pair<int, std::string>> key;
    SQLite::Statement info(database, "PRAGMA " + schema + ".table_info(" + quoted(table) + ")");
    while (info.executeStep()) {
        const std::string name = info.getColumn(1).getString();
        columns.names.push_back(name);
        if (const int position = info.getColumn(5).getInt(); position > 0) key.emplace_back(position, name);
    }
    std::sort(key.begin(), key.end());
    for (const auto& [position, name] : key) columns.primary_key.push_back(name);
    return columns;
}

bool has_all(const std::vector<std::string>& columns, const std::vector<std::string>& wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    });
}

std::vector<std::string> common_columns(const TableColumns& live, const TableColumns& copy) {
    std::vector<std::string> common;
    for (const std::string& name : live.names)
        if (has_all(copy.names, {name})) common.push_back(name);
    return common;
}

std::vector<std::string> key_columns(const std::string& table, const TableColumns& live,
                                     const TableColumns& copy) {
    if (auto known = known_keys().find(table); known != known_keys().end()) {
        if (has_all(live.names, known->second) && has_all(copy.names, known->second)) return known->second;
    }
    if (!live.primary_key.empty() && live.primary_key == copy.primary_key) return live.primary_key;
    return common_columns(live, copy);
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
            return nlohmann::json{{"blob", util::to_hex_lower(bytes)}};
        }
        default:
            return nullptr;
    }
}

// The rows of a table that share a key, each as the digest of all its columns.
struct KeyedRows {
    nlohmann::json key;
    std::vector<std::string> digests;
};

// The digest of the rows at one key: the same rows give the same digest, in any order.
std::string rows_digest(std::vector<std::string> digests) {
    std::sort(digests.begin(), digests.end());
    std::string joined;
    for (const std::string& digest : digests) joined += digest + ",";
    return util::sha256_hex(joined);
}

std::string row_digest(SQLite::Statement& query, const std::vector<std::string>& names) {
    nlohmann::json row = nlohmann::json::object();
    for (std::size_t index = 0; index < names.size(); ++index)
        row[names[index]] = column_value(query.getColumn(static_cast<int>(index)));
    return util::sha256_hex(util::dump_json_lossy(row));
}

std::string select_all(const std::string& schema, const std::string& table,
                       const std::vector<std::string>& names) {
    std::string columns;
    for (const std::string& name : names) columns += (columns.empty() ? "" : ", ") + quoted(name);
    return "SELECT " + columns + " FROM " + schema + "." + quoted(table);
}

// Every row of the table in `schema` (those `filter` lets through), grouped by key.
std::map<std::string, KeyedRows> keyed_rows(SQLite::Database& database, const std::string& schema,
                                            const std::string& table, const std::vector<std::string>& names,
                                            const std::vector<std::string>& key, const std::string& filter) {
    std::map<std::string, KeyedRows> rows;
    SQLite::Statement query(database,
                            select_all(schema, table, names) + (filter.empty() ? "" : " WHERE " + filter));
    while (query.executeStep()) {
        nlohmann::json key_value = nlohmann::json::object();
        for (const std::string& column : key) {
            const auto at = std::find(names.begin(), names.end(), column) - names.begin();
            key_value[column] = column_value(query.getColumn(static_cast<int>(at)));
        }
        KeyedRows& group = rows[util::dump_json_lossy(key_value)];
        group.key = key_value;
        group.digests.push_back(row_digest(query, names));
    }
    return rows;
}

// The rows a clean-up deletes from the table; empty when it deletes none there.
std::string clean_up_filter(const std::string& table, const std::vector<std::string>& columns) {
    if (table == "settings")
        return has_all(columns, {"key"})
                   ? "\"key\" IN ('claude_desktop_gateway_token', 'currentProviderClaudeDesktop')"
                   : "";
    return has_all(columns, {"app_type"}) ? "\"app_type\" = 'claude-desktop'" : "";
}

bool has_table(SQLite::Database& database, const std::string& schema, const std::string& table) {
    SQLite::Statement query(
        database, "SELECT count(*) FROM " + schema + ".sqlite_master WHERE type = 'table' AND name = ?");
    query.bind(1, table);
    return query.executeStep() && query.getColumn(0).getInt() > 0;
}

void bind_value(SQLite::Statement& statement, int index, const nlohmann::json& value) {
    if (value.is_string()) {
        statement.bind(index, value.get<std::string>());
    } else if (value.is_number_integer()) {
        statement.bind(index, value.get<std::int64_t>());
    } else if (value.is_number()) {
        statement.bind(index, value.get<double>());
    } else if (value.is_object() && value.contains("blob") && value["blob"].is_string()) {
        std::string bytes;
        const std::string hex = value["blob"].get<std::string>();
        for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
        statement.bind(index, bytes.data(), static_cast<int>(bytes.size()));
    } else {
        statement.bind(index);
    }
}

std::string key_condition(const nlohmann::json& key) {
    std::string condition;
    for (const auto& [column, value] : key.items())
        condition += (condition.empty() ? "" : " AND ") + quoted(column) + " IS ?";
    return condition.empty() ? "0" : condition;
}

void bind_key(SQLite::Statement& statement, const nlohmann::json& key) {
    int index = 1;
    for (const auto& [column, value] : key.items()) bind_value(statement, index++, value);
}

// The digest of the table's rows at the key in `schema`; none when it has none.
std::optional<std::string> digest_at(SQLite::Database& database, const std::string& schema,
                                     const std::string& table, const nlohmann::json& key) {
    const std::vector<std::string> names = table_columns(database, schema, table).names;
    SQLite::Statement query(database, select_all(schema, table, names) + " WHERE " + key_condition(key));
    bind_key(query, key);
    std::vector<std::string> digests;
    while (query.executeStep()) digests.push_back(row_digest(query, names));
    if (digests.empty()) return std::nullopt;
    return rows_digest(std::move(digests));
}

// One change put back inside the open transaction; false when its rows are no longer as the
// operation left them, or the copy's rows no longer fit beside what the live table holds now.
bool put_back_change(SQLite::Database& database, const RowChange& change) {
    if (!change.key.is_object() || change.key.empty()) return false;
    if (!has_table(database, "main", change.table) || !has_table(database, copy_schema, change.table))
        return false;
    if (digest_at(database, "main", change.table, change.key) != change.after) return false;
    if (digest_at(database, copy_schema, change.table, change.key) != change.before) return false;
    const TableColumns live = table_columns(database, "main", change.table);
    const TableColumns copy = table_columns(database, copy_schema, change.table);
    database.exec("SAVEPOINT put_back_row");
    try {
        SQLite::Statement remove(
            database, "DELETE FROM main." + quoted(change.table) + " WHERE " + key_condition(change.key));
        bind_key(remove, change.key);
        remove.exec();
        if (change.before) {
            std::string columns;
            for (const std::string& name : common_columns(live, copy))
                columns += (columns.empty() ? "" : ", ") + quoted(name);
            SQLite::Statement insert(database, "INSERT INTO main." + quoted(change.table) + " (" + columns +
                                                   ") SELECT " + columns + " FROM " + copy_schema + "." +
                                                   quoted(change.table) + " WHERE " +
                                                   key_condition(change.key));
            bind_key(insert, change.key);
            insert.exec();
        }
        database.exec("RELEASE put_back_row");
        return true;
    } catch (const SQLite::Exception& error) {
        database.exec("ROLLBACK TO put_back_row");
        database.exec("RELEASE put_back_row");
        // A row CC Switch added since holds the place (a unique key): it stays.
        if ((error.getErrorCode() & 0xff) == SQLITE_CONSTRAINT) return false;
        throw;
    }
}

std::optional<std::string> read_digest(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

nlohmann::json digest_json(const std::optional<std::string>& digest) {
    return digest ? nlohmann::json(*digest) : nlohmann::json();
}

// The live database with the staged copy attached; unreadable when SQLite cannot read the live
// file as a database or it has no `providers` table.
struct Attached {
    std::optional<SQLite::Database> database;
    bool keep_log = false;
};

base::Result<OnCCSwitchDatabase<Attached>> attach(const fs::path& staged, const fs::path& live) {
    OnCCSwitchDatabase<Attached> result;
    result.value.keep_log = util::has_log_beside(live);
    base::Result<SQLite::Database> opened = util::open_database(live, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return std::move(opened).error();
    result.value.database.emplace(std::move(opened).value());
    SQLite::Database& database = *result.value.database;
    // The log and its index were there before us, and stay there after us.
    if (result.value.keep_log) util::keep_log_after_close(database);
    try {
        if (!has_table(database, "main", "providers")) {
            result.readable = false;
            return result;
        }
        SQLite::Statement statement(database, std::string("ATTACH DATABASE ?1 AS ") + copy_schema);
        statement.bind(1, staged.string());
        statement.exec();
        SQLite::Statement check(database, std::string("PRAGMA ") + copy_schema + ".quick_check");
        const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : "no answer";
        if (verdict != "ok") return base::tool_failure("备份中的 CC Switch 数据库未通过检查：" + verdict);
    } catch (const SQLite::Exception& error) {
        if (util::is_unreadable_database_error(error.getErrorCode())) {
            result.readable = false;
            return result;
        }
        return util::command_error_from_sqlite(error);
    }
    return result;
}

}  // namespace

nlohmann::json write_row_changes(const std::vector<RowChange>& changes) {
    nlohmann::json out = nlohmann::json::array();
    for (const RowChange& change : changes) {
        out.push_back({{"table", change.table},
                       {"key", change.key},
                       {"before", digest_json(change.before)},
                       {"after", digest_json(change.after)}});
    }
    return out;
}

base::Result<std::vector<RowChange>> read_row_changes(const nlohmann::json& value) {
    if (!value.is_array()) return base::tool_failure("invalid record of CC Switch rows");
    std::vector<RowChange> changes;
    for (const nlohmann::json& entry : value) {
        if (!entry.is_object() || !entry.contains("table") || !entry["table"].is_string() ||
            !entry.contains("key") || !entry["key"].is_object())
            return base::tool_failure("invalid record of CC Switch rows");
        RowChange change;
        change.table = entry["table"].get<std::string>();
        change.key = entry["key"];
        change.before = read_digest(entry.value("before", nlohmann::json()));
        change.after = read_digest(entry.value("after", nlohmann::json()));
        // Only the tables a clean-up writes: a record never chooses where the undo writes.
        if (std::none_of(std::begin(cc_switch_cleaned_tables), std::end(cc_switch_cleaned_tables),
                         [&](const char* table) { return change.table == table; }))
            return base::tool_failure("invalid record of CC Switch rows: " + change.table);
        changes.push_back(std::move(change));
    }
    return changes;
}

base::Result<StagedCopy> StagedCopy::stage(const fs::path& copy, const fs::path& live) {
    const fs::path staged = live.string() + staged_suffix;
    util::remove_database_copy(staged);
    if (base::Status copied = util::copy_from_own_backup(copy, staged); !copied) {
        util::remove_database_copy(staged);
        return copied.error();
    }
    return StagedCopy(staged);
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StagedCopy::~StagedCopy() {
    if (!path_.empty()) util::remove_database_copy(path_);
}

base::Result<OnCCSwitchDatabase<std::vector<RowChange>>> compare_cc_switch_rows(const fs::path& staged,
                                                                                const fs::path& live,
                                                                                RowScope scope) {
    base::Result<OnCCSwitchDatabase<Attached>> attached = attach(staged, live);
    if (!attached) return std::move(attached).error();
    OnCCSwitchDatabase<std::vector<RowChange>> result;
    if (!attached->readable) {
        result.readable = false;
        return result;
    }
    SQLite::Database& database = *attached->value.database;
    try {
        for (const char* name : cc_switch_cleaned_tables) {
            const std::string table = name;
            if (!has_table(database, "main", table) || !has_table(database, copy_schema, table)) continue;
            const TableColumns live_columns = table_columns(database, "main", table);
            const TableColumns copy_columns = table_columns(database, copy_schema, table);
            const std::vector<std::string> key = key_columns(table, live_columns, copy_columns);
            std::string filter;
            if (scope == RowScope::removed_by_a_clean_up) {
                filter = clean_up_filter(table, common_columns(live_columns, copy_columns));
                if (filter.empty()) continue;
            }
            const auto before = keyed_rows(database, copy_schema, table, copy_columns.names, key, filter);
            const auto after = keyed_rows(database, "main", table, live_columns.names, key, filter);
            std::map<std::string, RowChange> changes;
            for (const auto& [text, rows] : before)
                changes[text] = RowChange{table, rows.key, rows_digest(rows.digests), std::nullopt};
            for (const auto& [text, rows] : after) {
                auto found = changes.find(text);
                if (found == changes.end()) {
                    changes[text] = RowChange{table, rows.key, std::nullopt, rows_digest(rows.digests)};
                } else {
                    found->second.after = rows_digest(rows.digests);
                }
            }
            for (auto& [text, change] : changes) {
                if (change.before == change.after) continue;
                if (scope == RowScope::removed_by_a_clean_up && change.after) continue;
                result.value.push_back(std::move(change));
            }
        }
        database.exec(std::string("DETACH DATABASE ") + copy_schema);
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return result;
}

base::Result<OnCCSwitchDatabase<std::size_t>> put_back_cc_switch_rows(const fs::path& staged,
                                                                      const fs::path& live,
                                                                      const std::vector<RowChange>& changes) {
    base::Result<OnCCSwitchDatabase<Attached>> attached = attach(staged, live);
    if (!attached) return std::move(attached).error();
    OnCCSwitchDatabase<std::size_t> result;
    if (!attached->readable) {
        result.readable = false;
        return result;
    }
    SQLite::Database& database = *attached->value.database;
    bool in_transaction = false;
    try {
        database.exec("BEGIN IMMEDIATE");
        in_transaction = true;
        for (const RowChange& change : changes) {
            if (put_back_change(database, change)) ++result.value;
        }
        database.exec("COMMIT");
        in_transaction = false;
        database.exec(std::string("DETACH DATABASE ") + copy_schema);
    } catch (const std::exception& error) {
        if (in_transaction) {
            try {
                database.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
        return util::command_error_from_sqlite(error);
    }
    return result;
}

}  // namespace varnel::purify
