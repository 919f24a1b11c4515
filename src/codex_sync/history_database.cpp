/*
 * Inspects, updates, settles and copies the SQLite databases that hold conversation history.
 * Inspection opens a database read-only, uses that one connection for the table list, the health
 * check and the row counts, and turns failures into flags and empty lists. The other operations
 * hand failures back as error results. Work on rows takes a connection its caller has opened,
 * while settling and copying start from paths and open their own.
 */
#include "codex_sync/history_database.hpp"

#include <sqlite3.h>

#include <system_error>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Statement.h>

#include "base/place_report.hpp"
#include "codex_sync/file_checks.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/sqlite_transaction.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

base::CommandError sqlite_failure(const std::string& text) {
    return util::command_error_from_sqlite(std::runtime_error(text));
}

// Runs one UPDATE once per id; the number of rows it changed.
std::uint64_t update_each(SQLite::Database& database, const char* sql, const std::string* target,
                          const std::vector<std::string>& ids) {
    // An id without a row adds 0. An id listed twice adds to the count once, because both
    // statements passed in leave out rows that already hold the new value.
    std::uint64_t changed = 0;
    SQLite::Statement update(database, sql);
    for (const std::string& id : ids) {
        // The parameter numbers must match the SQL: with a target, the target is ?1 and the id ?2;
        // without one, the id is ?1.
        if (target != nullptr) {
            update.bind(1, *target);
            update.bind(2, id);
        } else {
            update.bind(1, id);
        }
        update.exec();
        changed += static_cast<std::uint64_t>(database.getChanges());
        // SQLite refuses new values on a statement that has run until it is reset; the prepared
        // SQL is kept for the next id.
        update.reset();
    }
    return changed;
}

}  // namespace

base::Result<std::unique_ptr<SQLite::Database>> open_history_database_readonly(const fs::path& path) {
    const base::PlaceStep step("open database", path);
    std::error_code error;
    if (!has_metadata(path)) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "Database file does not exist: " + path.string());
    }
    // SQLite would wait in open() on a FIFO; only a regular file is a database here.
    if (base::Result<bool> regular = util::has_regular_client_file(path); !regular) return regular.error();
    // A database in WAL mode that no one has open has no log beside it; a reader that opened it
    // normally would leave an empty one behind. With no log there is nothing but the file to
    // read, so it is read as it stands.
    const bool log_present = has_metadata(path.string() + "-wal");
    // The log has to be looked for before this open, because a normal open could create it. When
    // there is one, no option is passed and SQLite reads the log together with the file.
    base::Result<SQLite::Database> database =
        util::open_database(path, SQLite::OPEN_READONLY, 0, log_present ? "" : "immutable=1");
    if (!database) return std::move(database).error();
    return std::make_unique<SQLite::Database>(std::move(database).value());
}

base::Result<bool> quick_check_database(SQLite::Database& database) {
    try {
        SQLite::Statement check(database, "PRAGMA quick_check");
        // Only the first row counts. A sound database answers with the single row "ok"; a damaged
        // one describes a problem there, which gives false and not an error.
        if (!check.executeStep()) return sqlite_failure("quick_check returned no row");
        SQLite::Column value = check.getColumn(0);
        if (!value.isText()) return sqlite_failure("quick_check returned no text");
        return util::equals_ignore_ascii_case(value.getString(), "ok");
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
}

// Returns early with what is known so far: a file that cannot be opened has `exists` true and
// `open_error` set, its other flags false. The later steps fail separately, so a failed table list
// still lets the health check run.
HistoryDatabaseInspection inspect_history_database(const fs::path& path) {
    HistoryDatabaseInspection inspection;
    inspection.path = path.string();
    std::error_code error;
    if (!has_metadata(path)) return inspection;
    inspection.exists = true;
    auto database = open_history_database_readonly(path);
    if (!database) {
        inspection.open_error = database.error().message;
        return inspection;
    }
    try {
        SQLite::Statement tables(**database,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (tables.executeStep()) inspection.tables.push_back(tables.getColumn(0).getString());
    } catch (const std::exception&) {
        // A list cut short is dropped whole, so the database then does not count as Codex's.
        inspection.tables.clear();
    }
    auto check = quick_check_database(**database);
    inspection.quick_check_ok = check && *check;
    bool has_threads = false;
    for (const auto& table : inspection.tables) has_threads = has_threads || table == "threads";
    if (!has_threads) return inspection;
    inspection.is_codex_database = true;
    try {
        // Groups form on the stored value, so null and empty providers give separate entries under
        // one label: 3 null rows and 2 empty ones give "(missing)" twice, with 3 and 2, and a
        // total of 5.
        SQLite::Statement counts(
            **database,
            "SELECT COALESCE(NULLIF(model_provider, ''), '(missing)'), COUNT(*) FROM threads "
            "GROUP BY model_provider");
        while (counts.executeStep()) {
            SQLite::Column count = counts.getColumn(1);
            if (!count.isInteger() || !counts.getColumn(0).isText()) throw std::runtime_error("row type");
            inspection.provider_counts.emplace_back(counts.getColumn(0).getString(),
                                                    static_cast<std::uint64_t>(count.getInt64()));
        }
    } catch (const std::exception&) {
        inspection.provider_counts.clear();
    }
    for (const auto& entry : inspection.provider_counts) inspection.total_thread_rows += entry.second;
    return inspection;
}

base::Result<std::vector<ThreadRollout>> collect_thread_rollouts(SQLite::Database& database) {
    std::vector<ThreadRollout> rows_found;
    try {
        SQLite::Statement rows(database, "SELECT id, rollout_path FROM threads");
        while (rows.executeStep()) {
            SQLite::Column id = rows.getColumn(0);
            SQLite::Column rollout_path = rows.getColumn(1);
            // One unexpected value fails the whole call, with no partial list. A null path stays
            // nullopt while an empty text becomes an empty string, so the two remain distinct.
            if (!id.isText() || !(rollout_path.isText() || rollout_path.isNull())) {
                return sqlite_failure("unexpected value type in threads");
            }
            ThreadRollout row{id.getString(), std::nullopt};
            if (rollout_path.isText()) row.rollout_path = rollout_path.getString();
            rows_found.push_back(std::move(row));
        }
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
    return rows_found;
}

base::Result<std::uint64_t> update_thread_providers(SQLite::Database& database, const std::string& target,
                                                    const std::vector<std::string>& ids,
                                                    const StageHook& hook) {
    // Both updates or neither: the guard rolls back on every way out before the commit.
    try {
        util::SqliteTransaction transaction(database);
        // Without COALESCE a null provider would be passed over, since comparing null is never
        // true in SQL. With target "b" and rows holding null, "a" and "b", the first two change
        // and the count is 2.
        std::uint64_t changed = update_each(
            database,
            "UPDATE threads SET model_provider = ?1 WHERE id = ?2 AND COALESCE(model_provider, '') <> ?1",
            &target, ids);
        // The first update is made but not committed here; a std::exception from the hook undoes
        // it and comes back as an error.
        if (hook) hook("database-transaction");
        // Added to the same total, so a conversation that both statements change counts as 2.
        changed += update_each(
            database,
            "UPDATE threads SET has_user_event = 1 WHERE id = ?1 AND COALESCE(has_user_event, 0) <> 1",
            nullptr, ids);
        transaction.commit();
        return changed;
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }
}

// Opening alone does not yet read the file; the query starts the recovery, and its count is of no
// interest. It names sqlite_master because every database has that table.
base::Status settle_database(const fs::path& path) {
    base::Result<SQLite::Database> database = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!database) return std::move(database).error();
    try {
        // The first read rolls back a transaction that a writer left unfinished.
        SQLite::Statement read(*database, "SELECT count(*) FROM sqlite_master");
        (void)read.executeStep();
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, path);
    }
    return {};
}

base::Status copy_live_database(const fs::path& source, const fs::path& target) {
    base::Result<SQLite::Database> from = util::open_database(source, SQLite::OPEN_READONLY, 5000);
    if (!from) return std::move(from).error();
    base::Result<SQLite::Database> to =
        util::open_database(target, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (!to) return std::move(to).error();
    try {
        to->exec("PRAGMA synchronous = OFF");
        // Lives inside the try block so that the backup is finished before either connection
        // closes, also after an exception.
        SQLite::Backup backup(*to, *from);
        // One step copies every page under one read lock: a snapshot, however busy Codex is.
        int step = SQLITE_OK;
        // A busy or locked database is tried again after 50 ms, with no limit on the attempts;
        // other failures throw and end the loop.
        do {
            step = backup.executeStep(-1);
            if (step == SQLITE_BUSY || step == SQLITE_LOCKED) sqlite3_sleep(50);
        } while (step != SQLITE_DONE);
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error, source);
    }
    return {};
}

}  // namespace varnel::codex_sync
