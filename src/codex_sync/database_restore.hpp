#pragma once

// Putting a history database of a managed backup back into the Codex home. The backup's copy is
// made ready beside its place first: SQLite settles it there (rolls back a journal the backup
// holds with it, replays a log) and it is checked. A sync changes only two values of each
// conversation's row, so a restore puts back just those, inside the live database through
// SQLite, and whatever Codex wrote since stays: the live file, its log and the log's index are
// never replaced, moved or removed, and a database reached through a link stays a link. Only a
// database that is gone, or that SQLite cannot read as a Codex history database, is replaced by
// the copy: its companion files are moved aside, so that none of them is applied to the copy,
// and the copy is renamed into place and checked again there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

// The sibling of a file that a restore copies before renaming it into place; a database made
// ready there keeps its SQLite companions under this name too while it is settled.
inline constexpr const char* restore_staging_suffix = ".history-restore-tmp";

// One database as a backup holds it: its file and the companion files copied with it.
struct BackupDatabase {
    std::string name;  // "state_5.sqlite"
    std::filesystem::path file;
    std::vector<std::pair<std::string, std::filesystem::path>> companions;  // ending ("-wal", ...), file
};

struct StagedDatabase {
    std::string name;
    std::filesystem::path staged;
    // Rows of `threads` in the settled copy; nothing when it has no such table.
    std::optional<std::uint64_t> thread_rows;
};

// Copies the backup's files beside their place, lets SQLite settle them into one file and checks
// it: "Backup database failed integrity check: {name} ({what})" when it is not sound, and then
// nothing is left beside the place.
base::Result<StagedDatabase> stage_backup_database(const std::filesystem::path& codex_home,
                                                   const BackupDatabase& database);

// The values of a conversation's row that a sync changes, and so a restore puts back.
inline constexpr const char* synced_thread_columns[] = {"model_provider", "has_user_event"};

enum class DatabaseRestore {
    unchanged,
    values_put_back,
    // The live database was gone or no Codex history database: the backup's copy took its place.
    replaced,
};

// Puts the staged database back, its staged copy gone afterwards whatever the outcome. In one
// transaction of the live database, each row that the backup's copy holds too gets back the
// copy's synced_thread_columns (those both databases have); rows added since and every other
// column stay. A live database that is gone, is not a database, is damaged or has no `threads`
// table is replaced instead (see put_database_in_place), unless it is reached through a link:
// that is refused naming it. A node that is no regular file is refused naming it.
base::Result<DatabaseRestore> restore_backup_database(const std::filesystem::path& codex_home,
                                                      const StagedDatabase& database,
                                                      const std::filesystem::path& aside,
                                                      const StageHook& hook);

// Moves every companion file of the live database into `aside` (made when needed), renames the
// staged file into place, and opens it there as Codex does: "Restored database failed its check:
// {path} ({what})" when its integrity check fails or its rows differ in number from the backup's.
base::Status put_database_in_place(const std::filesystem::path& codex_home, const StagedDatabase& database,
                                   const std::filesystem::path& aside, const StageHook& hook);

// Where a restore that replaces a live database moves its companion files: into its safety
// backup, whose copy of the database already holds what they held.
inline std::filesystem::path companions_aside_folder(const std::filesystem::path& safety_backup_dir) {
    return safety_backup_dir / "live-journals";
}

// Removes a staged database and its companions, as a restore cut short left them.
void remove_staged_database(const std::filesystem::path& codex_home, std::string_view name);

}  // namespace varnel::codex_sync
