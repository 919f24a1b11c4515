#include "purify/cc_switch_rows.hpp"

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "clients/backups.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_put_back.hpp"
#include "purify/cc_switch_sql.hpp"
#include "purify/findings.hpp"
#include "purify/write_ahead.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using namespace cc_switch;

constexpr const char* staged_suffix = ".purify-undo-tmp";

constexpr std::string_view cleaned_tables[] = {providers_table, endpoints_table, health_table,
                                               settings_table};

std::optional<std::string> read_digest(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

bool is_hex_text(const std::string& text) {
    return text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A digest as write_row_changes writes it, or null for no row: anything else is no record of ours,
// and read as "no row" it would have the undo delete what is there.
bool is_digest_or_none(const nlohmann::json& entry, const char* name) {
    const auto found = entry.find(name);
    if (found == entry.end() || found->is_null()) return true;
    return found->is_string() && found->get_ref<const std::string&>().size() == 64 &&
           is_hex_text(found->get<std::string>());
}

// One value of a key as column_value writes it: a blob only as even hex text, which bind_value reads.
bool is_key_value(const nlohmann::json& value) {
    if (value.is_string() || value.is_number() || value.is_null()) return true;
    if (!value.is_object() || value.size() != 1 || !value.contains("blob")) return false;
    const nlohmann::json& blob = value["blob"];
    return blob.is_string() && is_hex_text(blob.get<std::string>());
}

bool is_row_key(const nlohmann::json& key) {
    return key.is_object() && std::all_of(key.begin(), key.end(),
                                          [](const nlohmann::json& value) { return is_key_value(value); });
}

nlohmann::json digest_json(const std::optional<std::string>& digest) {
    return digest ? nlohmann::json(*digest) : nlohmann::json();
}

// The rows of the copy's table a clean-up deletes, by CC Switch's own names; empty when the table
// lacks the column that tells them.
std::string clean_up_filter(std::string_view table, const TableColumns& columns) {
    if (table == settings_table) {
        if (!has_column(columns, key_column)) return {};
        return sql_name(key_column) + " IN ('" + std::string(gateway_token_key) + "', '" +
               std::string(current_provider_key) + "')";
    }
    if (!has_column(columns, app_type_column)) return {};
    return sql_name(app_type_column) + " = '" + std::string(app_type) + "'";
}

bool is_regular_file_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Earlier versions attached their staged copy to the live database during the put-back, and a kill
// in its commit left SQLite's super-journal beside the live one ("cc-switch.db-mj…"): it lists the
// journals of the transaction's databases. Only one that lists the staged copy's is ours to remove;
// any other may be CC Switch's own.
void remove_super_journals_of_put_backs(const fs::path& folder) {
    const std::string prefix = std::string(database_file) + "-mj";
    const std::string ours = std::string(staged_suffix) + "-journal";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!entry.path().filename().string().starts_with(prefix) || !is_regular_file_here(entry.path()))
            continue;
        base::Result<std::optional<std::string>> text = util::read_optional_client_file(entry.path());
        if (!text || !text->has_value() || (*text)->find(ours) == std::string::npos) continue;
        fs::remove(entry.path(), error);
    }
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
            !entry.contains("key") || !is_row_key(entry["key"]) || !is_digest_or_none(entry, "before") ||
            !is_digest_or_none(entry, "after"))
            return base::tool_failure("invalid record of CC Switch rows");
        RowChange change;
        change.table = entry["table"].get<std::string>();
        change.key = entry["key"];
        change.before = read_digest(entry.value("before", nlohmann::json()));
        change.after = read_digest(entry.value("after", nlohmann::json()));
        // Only the tables a clean-up writes: a record never chooses where the undo writes.
        if (!is_cc_switch_cleaned_table(change.table))
            return base::tool_failure("invalid record of CC Switch rows: " + change.table);
        changes.push_back(std::move(change));
    }
    return changes;
}

bool is_cc_switch_cleaned_table(const std::string& table) {
    return std::find(std::begin(cleaned_tables), std::end(cleaned_tables), table) != std::end(cleaned_tables);
}

base::Result<StagedCopy> StagedCopy::stage(const fs::path& copy) {
    const fs::path staged = copy.string() + staged_suffix;
    util::remove_database_copy(staged);
    if (base::Status copied = util::copy_from_own_backup(copy, staged); !copied) {
        util::remove_database_copy(staged);
        return copied.error();
    }
    return StagedCopy(staged);
}

namespace {

// Whether a rollback journal is one SQLite ignores: empty, or its first byte zero (a transaction
// killed before its journal's header was written). Such a journal is never replayed.
bool is_cold_journal(const fs::path& journal) {
    std::ifstream in(journal, std::ios::binary);
    char first = 0;
    return in && (!in.get(first) || first == 0);
}

// A clean-up killed inside its transaction may leave such a journal, which SQLite removes only at
// the next write. It goes under the database's write lock, so that no program's transaction is under
// way; a journal with a header, which SQLite replays, is never touched.
void remove_cold_journal(const fs::path& database) {
    const fs::path journal = database.string() + "-journal";
    struct stat info {};
    if (::lstat(journal.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    base::Result<bool> regular = util::has_regular_client_file(database);
    if (!regular || !*regular) return;
    base::Result<SQLite::Database> opened = util::open_database(database, SQLite::OPEN_READWRITE);
    if (!opened) return;
    try {
        opened->exec("BEGIN IMMEDIATE");
        if (is_cold_journal(journal)) ::unlink(journal.c_str());
        opened->exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
        // Busy or unreadable: left for SQLite.
    }
}

// A kill in the middle of an undo leaves the copy it staged inside the backup it staged from: a whole
// second copy of the database, API keys and all, that nothing else would ever remove.
void remove_copies_staged_in_backups() {
    std::error_code error;
    fs::directory_iterator backups(clients::config_backups_dir(), error);
    for (; !error && backups != fs::directory_iterator(); backups.increment(error)) {
        if (!backups->is_directory(error) || backups->is_symlink(error)) continue;
        std::error_code inner;
        for (fs::directory_iterator file(backups->path(), inner); !inner && file != fs::directory_iterator();
             file.increment(inner)) {
            const fs::path path = file->path();
            struct stat info {};
            if (!path.filename().native().ends_with(staged_suffix) || ::lstat(path.c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            util::remove_database_copy(path);
        }
    }
}

}  // namespace

void remove_copy_left_beside_cc_switch_database() {
    remove_copies_staged_in_backups();
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return;
    remove_super_journals_of_put_backs(*folder);
    remove_cold_journal(*folder / std::string(database_file));
    const fs::path left = *folder / (std::string(database_file) + staged_suffix);
    struct stat info {};
    if (::lstat(left.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    util::remove_database_copy(left);
}

StagedCopy::StagedCopy(StagedCopy&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

StagedCopy::~StagedCopy() {
    if (!path_.empty()) util::remove_database_copy(path_);
}

base::Result<DatabasePutBack> removed_cc_switch_rows(const fs::path& staged, const fs::path& live,
                                                     std::vector<RowChange>& changes) {
    DatabasePutBack refusal;
    base::Result<PutBackDatabases> opened = open_for_put_back(staged, live, refusal);
    if (!opened) return std::move(opened).error();
    if (refusal.refused) return refusal;
    SQLite::Database& database = *opened->live;
    SQLite::Database& copy = *opened->copy;
    try {
        for (std::string_view table : cleaned_tables) {
            const std::optional<TableColumns> columns = table_columns(copy, "main", table);
            if (!columns) continue;
            const std::string filter = clean_up_filter(table, *columns);
            if (filter.empty()) continue;
            std::map<std::string, RowChange> removed;
            std::string names;
            for (const std::string& name : columns->names)
                names += (names.empty() ? "" : ", ") + sql_name(name);
            SQLite::Statement rows(copy,
                                   "SELECT " + names + " FROM main." + sql_name(table) + " WHERE " + filter);
            const std::vector<std::string> key = key_columns(table, *columns);
            while (rows.executeStep()) {
                const nlohmann::json row = row_key(rows, key);
                removed.emplace(row.dump(), RowChange{std::string(table), row, std::nullopt, std::nullopt});
            }
            for (auto& [text, change] : removed) {
                change.before = digest_at(copy, "main", table, change.key);
                // What the live database still has at the key is not the clean-up's to put back.
                if (table_columns(database, "main", table) && digest_at(database, "main", table, change.key))
                    continue;
                changes.push_back(std::move(change));
            }
        }
    } catch (const SQLite::Exception& error) {
        return util::command_error_from_sqlite(error, live);
    }
    return DatabasePutBack{};
}

base::Result<DatabasePutBack> put_back_cc_switch_rows(const fs::path& staged, const fs::path& live,
                                                      const std::vector<RowChange>& changes,
                                                      const WriteAhead& ahead) {
    DatabasePutBack result;
    base::Result<PutBackDatabases> opened = open_for_put_back(staged, live, result);
    if (!opened) return std::move(opened).error();
    if (result.refused) return result;
    if (std::vector<std::string> missing = missing_for(*opened, changes); !missing.empty()) {
        std::string what;
        for (const std::string& name : missing) what += (what.empty() ? "" : "、") + name;
        result.refused = true;
        result.warnings.push_back(fmt::format("{} 缺少 {}，其中的行均未放回", util::shown_path(live), what));
        return result;
    }
    base::Status put = put_back_in_groups(*opened, live, changes, result, ahead);
    if (!put) return put.error();
    return result;
}

}  // namespace varnel::purify
