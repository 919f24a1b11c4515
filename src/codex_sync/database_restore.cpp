/*
 * Puts a backed-up SQLite database back in two steps. stage_backup_database copies it beside its
 * place, settles and checks it; restore_backup_database then either updates the synced columns of
 * the live rows from that copy, or lets put_database_in_place rename the copy over the live path.
 * Which way it goes depends on whether the live file exists and can be read as a database with a
 * `threads` table. The staged name is shared state between the steps, so each way out either
 * renames that copy or removes it.
 */
#include "codex_sync/database_restore.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"
#include "util/sqlite_transaction.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// A missing `threads` table leaves thread_rows empty, which is not the same as 0 rows in an
// existing table; put_database_in_place relies on that difference.
struct DatabaseCheck {
    std::string integrity;  // "ok" when sound, else the first problem SQLite names
    std::optional<std::uint64_t> thread_rows;
};

// The error with `named` where it names `checked`: a staged copy is the program's own file, and
// the user knows only the file it was copied from.
base::CommandError naming_instead(base::CommandError error, const fs::path& checked, const fs::path& named) {
    const std::string shown = util::shown_path(checked);
    // The search goes on one character further, not from the start. When both paths are the same,
    // as in the check of the live file, the replacement changes nothing and only this step ends
    // the loop.
    for (std::size_t at = error.message.find(shown); at != std::string::npos;
         at = error.message.find(shown, at + 1)) {
        error.message.replace(at, shown.size(), util::shown_path(named));
    }
    return error;
}

// Opens the file read-write as Codex does (which rolls back or replays what its companions
// hold), runs the full integrity check and counts the conversations. Errors name `named`.
base::Result<DatabaseCheck> check_database(const fs::path& path, const fs::path& named) {
    DatabaseCheck check;
    base::Result<SQLite::Database> opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return naming_instead(std::move(opened).error(), path, named);
    SQLite::Database& database = *opened;
    try {
        SQLite::Statement integrity(database, "PRAGMA integrity_check");
        // Only the first row is read; a damaged database can give many, and one is enough to
        // refuse it.
        check.integrity = integrity.executeStep() ? integrity.getColumn(0).getString() : "no answer";
        // Asked first because counting in a table that does not exist throws, and a database
        // without `threads` is not an error here.
        SQLite::Statement tables(
            database, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'threads'");
        if (tables.executeStep() && tables.getColumn(0).getInt64() > 0) {
            SQLite::Statement rows(database, "SELECT count(*) FROM threads");
            if (rows.executeStep())
                check.thread_rows = static_cast<std::uint64_t>(rows.getColumn(0).getInt64());
        }
    } catch (const std::exception& error) {
        return naming_instead(util::command_error_from_sqlite(error, path), path, named);
    }
    return check;
}

std::vector<std::string> companion_endings() {
    return {std::begin(database_companion_suffixes), std::end(database_companion_suffixes)};
}

// A name in `folder` that no file has yet: `name`, else `name.2`, `name.3`, ...
fs::path free_name(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    std::error_code error;
    // symlink_status looks at the name itself, so a link whose target is gone still counts as
    // taken and is not overwritten. With "a-wal" and "a-wal.2" present the result is "a-wal.3".
    for (int n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n) {
        candidate = folder / (name + "." + std::to_string(n));
    }
    return candidate;
}

// The columns of `threads` in the schema ("main", or an attached one); none without the table.
std::vector<std::string> thread_columns(SQLite::Database& database, const std::string& schema) {
    std::vector<std::string> columns;
    // A schema name cannot be bound as a parameter, so it is joined into the text; callers pass
    // fixed names only.
    SQLite::Statement info(database, "PRAGMA " + schema + ".table_info(threads)");
    while (info.executeStep()) columns.push_back(info.getColumn(1).getString());
    return columns;
}

bool holds(const std::vector<std::string>& columns, std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// codex_database is false when the live file was opened or read in vain as a Codex database, which
// lets the caller consider replacing it. Other failures travel as errors instead and never lead to
// a replacement.
struct PutBack {
    bool codex_database = true;
    std::uint64_t changed_rows = 0;
};

// The backup's values of the synced columns back into the live rows that the copy holds too, in
// one transaction that waits for Codex's own writes to end.
base::Result<PutBack> put_back_synced_values(const fs::path& live, const fs::path& copy,
                                             const StageHook& hook) {
    // Asked before the connection exists: opening a database in WAL mode can create a log, which
    // would then be mistaken for one that was there before.
    const bool keep_log = util::has_log_beside(live);
    base::Result<SQLite::Database> opened = util::open_database(live, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return std::move(opened).error();
    SQLite::Database& database = *opened;
    // The last connection to close removes the log and its index; they were there before us, and
    // stay there after us.
    if (keep_log) util::keep_log_after_close(database);
    try {
        const std::vector<std::string> live_columns = thread_columns(database, "main");
        // table_info gives no rows for a missing table, so this catches both a missing `threads`
        // and one without an id to match rows by. Nothing has been written yet.
        if (!holds(live_columns, "id")) return PutBack{false, 0};
        SQLite::Statement attach(database, "ATTACH DATABASE ?1 AS restore_source");
        // Bound as a value, so a quote in the path cannot break the statement.
        attach.bind(1, copy.string());
        attach.exec();
        const std::vector<std::string> copy_columns = thread_columns(database, "restore_source");
        PutBack done;
        if (holds(copy_columns, "id")) {
            util::SqliteTransaction transaction(database);
            for (const char* name : synced_thread_columns) {
                const std::string column = name;
                // A column that one side lacks is skipped, so databases of different schema ages
                // still exchange the columns they share.
                if (!holds(live_columns, column) || !holds(copy_columns, column)) continue;
                const std::string quoted = "\"" + column + "\"";
                // IS NOT also compares NULL: a live 'x' against a NULL in the copy is updated,
                // where <> would skip it. Rows already equal are left alone and not counted. The
                // sum runs over columns, so one row differing in both adds 2.
                done.changed_rows += static_cast<std::uint64_t>(
                    database.exec("UPDATE main.threads AS live SET " + quoted + " = copy." + quoted +
                                  " FROM restore_source.threads AS copy WHERE live.id = copy.id AND live." +
                                  quoted + " IS NOT copy." + quoted));
            }
            // Runs while the updates are made but not yet committed.
            if (hook) hook("restore-database-transaction");
            transaction.commit();
        }
        // Comes after the commit, since SQLite refuses to detach a database that an open
        // transaction is using.
        database.exec("DETACH DATABASE restore_source");
        return done;
    } catch (const std::exception& error) {
        // The SQLite code decides: an unreadable file is reported as no Codex database, anything
        // else as a failure that leaves the live file in place.
        const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
        if (sqlite_error != nullptr && util::is_unreadable_database_error(sqlite_error->getErrorCode()))
            return PutBack{false, 0};
        return util::command_error_from_sqlite(error, live);
    }
}

}  // namespace

base::Result<DatabaseRestore> restore_backup_database(const fs::path& codex_home,
                                                      const StagedDatabase& database, const fs::path& aside,
                                                      const StageHook& hook) {
    const fs::path live = codex_home / database.name;
    auto replace = [&]() -> base::Result<DatabaseRestore> {
        // On success the rename has used up the staged file; on failure it may still be there and
        // has to be removed.
        if (base::Status placed = put_database_in_place(codex_home, database, aside, hook); !placed) {
            remove_staged_database(codex_home, database.name);
            return placed.error();
        }
        return DatabaseRestore::replaced;
    };
    struct stat node {};
    // lstat sees the link and not its target, so a dangling link does not pass for a missing
    // database. Only ENOENT means gone; a refusal such as EACCES is an error, as the file may well
    // exist.
    if (::lstat(live.c_str(), &node) != 0) {
        if (errno == ENOENT) return replace();
        const std::error_code error(errno, std::generic_category());
        remove_staged_database(codex_home, database.name);
        return util::command_error_naming(error, live);
    }
    auto put_back = put_back_synced_values(live, database.staged, hook);
    // A link is not replaced: the rename would put the copy where the link was and leave its
    // target as it is.
    if (put_back && !put_back->codex_database && !S_ISLNK(node.st_mode)) return replace();
    // Both remaining outcomes are done with the copy, so it goes before either is reported.
    remove_staged_database(codex_home, database.name);
    if (!put_back) return put_back.error();
    if (!put_back->codex_database)
        return base::tool_failure("Not a Codex history database: " + live.string());
    if (hook) hook("restore-database");
    return put_back->changed_rows > 0 ? DatabaseRestore::values_put_back : DatabaseRestore::unchanged;
}

void remove_staged_database(const fs::path& codex_home, std::string_view name) {
    util::remove_database_copy((codex_home / name).string() + restore_staging_suffix);
}

base::Result<StagedDatabase> stage_backup_database(const fs::path& codex_home,
                                                   const BackupDatabase& database) {
    StagedDatabase staged;
    staged.name = database.name;
    staged.staged = (codex_home / database.name).string() + restore_staging_suffix;
    // Leftovers of an interrupted restore go first; an old log beside the new copy could otherwise
    // be applied to it.
    remove_staged_database(codex_home, database.name);
    base::Status copied = util::copy_from_own_backup(database.file, staged.staged);
    // The log's index is rebuilt from the log; an old one is never needed.
    for (const auto& [ending, file] : database.companions) {
        // After one failed copy the rest are skipped, which also keeps the first error for the
        // report below.
        if (!copied || ending == "-shm") continue;
        // SQLite finds a companion by the database's own name plus the ending, so the log must be
        // called "state_5.sqlite.history-restore-tmp-wal" to be replayed.
        copied = util::copy_from_own_backup(file, staged.staged.string() + ending);
    }
    if (!copied) {
        remove_staged_database(codex_home, database.name);
        return copied.error();
    }
    // This is also what settles the copy: its read-write connection applies the companions and is
    // closed on return, before they are looked at below.
    auto check = check_database(staged.staged, database.file);
    std::string problem = check ? check->integrity : check.error().message;
    if (check && check->integrity == "ok") {
        // Settled: a hot journal was rolled back by the check's read, so one still there holds
        // nothing to apply; a log still holding pages was not taken into the file.
        for (const std::string& ending : companion_endings()) {
            const fs::path left = staged.staged.string() + ending;
            if (!has_metadata(left)) continue;
            std::error_code size_error;
            // Removing a log that still holds pages would lose them, so the copy is refused. If
            // the size cannot be read, file_size returns its largest value and the log counts as
            // not taken in.
            if (ending == "-wal" && fs::file_size(left, size_error) > 0) {
                problem = "its -wal file was not taken in";
            } else {
                fs::remove(left, size_error);
            }
        }
    }
    if (problem != "ok") {
        remove_staged_database(codex_home, database.name);
        return base::tool_failure("Backup database failed integrity check: " + database.name + " (" +
                                  problem + ")");
    }
    staged.thread_rows = check->thread_rows;
    return staged;
}

base::Status put_database_in_place(const fs::path& codex_home, const StagedDatabase& database,
                                   const fs::path& aside, const StageHook& hook) {
    const fs::path live = codex_home / database.name;
    std::error_code error;
    for (const std::string& ending : companion_endings()) {
        const fs::path companion = live.string() + ending;
        // The folder is made only once there is a companion to move, so a database without any
        // leaves no empty folder behind.
        if (!fs::exists(fs::symlink_status(companion, error))) continue;
        fs::create_directories(aside, error);
        if (!error) fs::rename(companion, free_name(aside, companion.filename().string()), error);
        // Stops before the copy is placed. A rename across file systems ends here too, as
        // std::filesystem::rename does not fall back to copying.
        if (error) return base::command_error_from_io(error);
    }
    if (hook) hook("restore-database-aside");
    // Both names lie in the same folder, so on POSIX this takes the place of an existing live file
    // in one step.
    fs::rename(database.staged, live, error);
    if (error) return base::command_error_from_io(error);
    if (hook) hook("restore-database");

    auto check = check_database(live, live);
    if (!check)
        return base::tool_failure("Restored database failed its check: " + live.string() + " (" +
                                  check.error().message + ")");
    if (check->integrity != "ok") {
        return base::tool_failure("Restored database failed its check: " + live.string() + " (" +
                                  check->integrity + ")");
    }
    // Compares optionals: two missing tables are equal, but a missing table and an empty one are
    // not, and the message then says "none" against "0".
    if (check->thread_rows != database.thread_rows) {
        auto count = [](const std::optional<std::uint64_t>& rows) {
            return rows ? std::to_string(*rows) : std::string("none");
        };
        return base::tool_failure("Restored database failed its check: " + live.string() + " (" +
                                  count(check->thread_rows) + " conversations, the backup holds " +
                                  count(database.thread_rows) + ")");
    }
    return {};
}

}  // namespace varnel::codex_sync
