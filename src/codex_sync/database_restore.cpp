#include "codex_sync/database_restore.hpp"

#include <sys/stat.h>

#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

struct DatabaseCheck {
    std::string integrity;  // "ok" when sound, else the first problem SQLite names
    std::optional<std::uint64_t> thread_rows;
};

// Opens the file read-write as Codex does (which rolls back or replays what its companions
// hold), runs the full integrity check and counts the conversations.
base::Result<DatabaseCheck> check_database(const fs::path& path) {
    DatabaseCheck check;
    base::Result<SQLite::Database> opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return std::move(opened).error();
    SQLite::Database& database = *opened;
    try {
        SQLite::Statement integrity(database, "PRAGMA integrity_check");
        check.integrity = integrity.executeStep() ? integrity.getColumn(0).getString() : "no answer";
        SQLite::Statement tables(
            database, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'threads'");
        if (tables.executeStep() && tables.getColumn(0).getInt64() > 0) {
            SQLite::Statement rows(database, "SELECT count(*) FROM threads");
            if (rows.executeStep())
                check.thread_rows = static_cast<std::uint64_t>(rows.getColumn(0).getInt64());
        }
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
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
    for (int n = 2; fs::exists(fs::symlink_status(candidate, error)); ++n) {
        candidate = folder / (name + "." + std::to_string(n));
    }
    return candidate;
}

// A copy the backup holds, never through a link, with its mode less what lets others write.
base::Status copy_from_backup(const fs::path& source, const fs::path& target) {
    struct stat info {};
    const mode_t mode = ::lstat(source.c_str(), &info) == 0 ? (info.st_mode & 0755) : 0600;
    return util::copy_file_to_new(source, target, mode, util::SourceLinks::refuse);
}

}  // namespace

void remove_staged_database(const fs::path& codex_home, std::string_view name) {
    util::remove_database_copy((codex_home / name).string() + restore_staging_suffix);
}

base::Result<StagedDatabase> stage_backup_database(const fs::path& codex_home,
                                                   const BackupDatabase& database) {
    StagedDatabase staged;
    staged.name = database.name;
    staged.staged = (codex_home / database.name).string() + restore_staging_suffix;
    remove_staged_database(codex_home, database.name);
    base::Status copied = copy_from_backup(database.file, staged.staged);
    // The log's index is rebuilt from the log; an old one is never needed.
    for (const auto& [ending, file] : database.companions) {
        if (!copied || ending == "-shm") continue;
        copied = copy_from_backup(file, staged.staged.string() + ending);
    }
    if (!copied) {
        remove_staged_database(codex_home, database.name);
        return copied.error();
    }
    auto check = check_database(staged.staged);
    std::string problem = check ? check->integrity : check.error().message;
    if (check && check->integrity == "ok") {
        // Settled: a hot journal was rolled back by the check's read, so one still there holds
        // nothing to apply; a log still holding pages was not taken into the file.
        for (const std::string& ending : companion_endings()) {
            const fs::path left = staged.staged.string() + ending;
            if (!has_metadata(left)) continue;
            std::error_code size_error;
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
        if (!fs::exists(fs::symlink_status(companion, error))) continue;
        fs::create_directories(aside, error);
        if (!error) fs::rename(companion, free_name(aside, companion.filename().string()), error);
        if (error) return base::command_error_from_io(error);
    }
    if (hook) hook("restore-database-aside");
    fs::rename(database.staged, live, error);
    if (error) return base::command_error_from_io(error);
    if (hook) hook("restore-database");

    auto check = check_database(live);
    if (!check)
        return base::tool_failure("Restored database failed its check: " + live.string() + " (" +
                                  check.error().message + ")");
    if (check->integrity != "ok") {
        return base::tool_failure("Restored database failed its check: " + live.string() + " (" +
                                  check->integrity + ")");
    }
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
