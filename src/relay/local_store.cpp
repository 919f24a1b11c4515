#include "relay/local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "platform/known_folders.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"

namespace varnel::relay {

namespace {

// Tables are created when missing and never altered; `app_state` belongs to earlier versions.
constexpr const char* schema_batch = R"sql(
CREATE TABLE IF NOT EXISTS local_credentials (
    account TEXT PRIMARY KEY,
    secret TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS secure_storage_settings (
    name TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspace_cache (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    account_id INTEGER NOT NULL,
    snapshot_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS key_metadata (
    id INTEGER PRIMARY KEY,
    name TEXT,
    masked_key TEXT NOT NULL,
    status TEXT NOT NULL,
    group_name TEXT,
    platform TEXT,
    quota REAL NOT NULL,
    quota_used REAL NOT NULL,
    expires_at TEXT,
    last_used_at TEXT,
    usable INTEGER NOT NULL,
    synced_at TEXT NOT NULL
);
DROP TABLE IF EXISTS app_state;
CREATE TABLE IF NOT EXISTS provider_sync_backups_state (
    id TEXT PRIMARY KEY,
    codex_home TEXT NOT NULL,
    created_at TEXT NOT NULL,
    path TEXT NOT NULL
);
)sql";

constexpr int busy_timeout_ms = 5000;

std::string io_error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// The folder may predate this version (or have been made by another tool) with a wider mode.
std::error_code restrict_mode(const std::filesystem::path& path, mode_t wanted) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    if ((info.st_mode & 07777) != wanted && ::chmod(path.c_str(), wanted) != 0) {
        return std::error_code(errno, std::generic_category());
    }
    return {};
}

// Creates the database file owner-only before SQLite opens it, and narrows an existing one. Only
// a regular file is taken: a link, a FIFO or a folder there is named in the failure.
base::Status prepare_database_file(const std::filesystem::path& path) {
    base::Result<util::OpenFile> file = util::open_regular_file(path, util::FileOpening::read_write);
    if (!file) {
        return std::move(file).error();
    }
    struct stat info {};
    if (::fstat(file->get(), &info) != 0 ||
        ((info.st_mode & 0077) != 0 && ::fchmod(file->get(), 0600) != 0)) {
        return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
    }
    return {};
}

}  // namespace

std::filesystem::path app_data_dir() {
    return platform::config_home().value_or(".") / app_identifier;
}

base::Result<SQLite::Database> open_local_store() {
    const std::filesystem::path folder = app_data_dir();
    const std::filesystem::path file = folder / local_database_name;

    base::Status created = util::create_private_dir(folder);
    if (!created) {
        return base::new_command_error(base::ErrorCode::credential, created.error().message);
    }
    if (std::error_code error = restrict_mode(folder, 0700)) {
        return base::new_command_error(base::ErrorCode::credential, io_error_text(error));
    }
    if (base::Status prepared = prepare_database_file(file); !prepared) {
        return base::new_command_error(base::ErrorCode::credential,
                                       "secure storage database lock failed: " + prepared.error().message);
    }

    base::Result<SQLite::Database> db = util::open_database(
        file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        busy_timeout_ms);
    if (!db) {
        return base::new_command_error(base::ErrorCode::credential,
                                       "secure storage database lock failed: " + db.error().message);
    }
    try {
        SQLite::Statement pragma(*db, "PRAGMA journal_mode='WAL'");
        while (pragma.executeStep()) {
        }
        db->exec(schema_batch);
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return std::move(*db);
}

namespace {

void bind_texts(SQLite::Statement& statement, const std::vector<std::string>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        statement.bind(static_cast<int>(i + 1), params[i]);
    }
}

}  // namespace

base::Status execute_local_statement(const std::string& sql, const std::vector<std::string>& params) {
    base::Result<SQLite::Database> db = open_local_store();
    if (!db) {
        return std::move(db).error();
    }
    try {
        SQLite::Statement statement(*db, sql);
        bind_texts(statement, params);
        statement.exec();
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return {};
}

base::Result<std::optional<std::string>> query_local_text(const std::string& sql,
                                                          const std::vector<std::string>& params) {
    base::Result<SQLite::Database> db = open_local_store();
    if (!db) {
        return std::move(db).error();
    }
    try {
        SQLite::Statement query(*db, sql);
        bind_texts(query, params);
        if (!query.executeStep()) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(query.getColumn(0).getString());
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
}

}  // namespace varnel::relay
