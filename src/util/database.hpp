#pragma once

// Every database the program opens goes through open_database, and every file SQLite opens or
// deletes for it through one file layer registered with SQLite as its default. A home can hold a
// FIFO, a device, a folder or a link where a database or its `-journal`, `-wal` or `-shm` should
// be: the database is used only when it is a regular file or absent (links followed), each of
// those beside it only when it is a regular file or absent (never a link), every file is opened
// without blocking, and SQLite never deletes what is not a regular file. What is refused is left
// as it is, and the failure names it: "~/.cc-switch/cc-switch.db-journal is not a regular file".

#include <array>
#include <exception>
#include <filesystem>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "base/errors.hpp"

namespace varnel::util {

// What SQLite keeps beside a database, named by these endings after the database's own name.
inline constexpr std::array<std::string_view, 3> database_sidecar_endings = {"-journal", "-wal", "-shm"};

// Registers the file layer as SQLite's default, once; open_database does it before its first open.
void install_sqlite_file_layer();

// Opens the database at `file` with SQLite's open flags and a busy time-out (none at 0). With a
// `uri_query` ("immutable=1"), the file is opened as a "file:" URI carrying it. Fails, naming the
// file, when the database or one of its sidecar files is not a regular file, or SQLite cannot
// open it ("{SQLite's text}: ~/..."). All failures are toolOperationFailed.
base::Result<SQLite::Database> open_database(const std::filesystem::path& file, int flags,
                                             int busy_timeout_ms = 0, std::string_view uri_query = {});

// The one way a SQLite failure becomes a command error: when the file layer refused a file on this
// thread since the last open, the refusal that names it; else SQLite's own text.
base::CommandError command_error_from_sqlite(const std::exception& error);
// The same for a failure on the database at `file`, naming it as every file error does:
// "~/.codex/state_5.sqlite: database is locked".
base::CommandError command_error_from_sqlite(const std::exception& error, const std::filesystem::path& file);

// Whether the sidecar files beside the database at `file` (beside the file its links end at) are
// each a regular file or absent; else the error naming the first that is not. Nothing is opened.
base::Status check_database_sidecars(const std::filesystem::path& file);

// Whether SQLite's error code says the file is no database it can read, or a damaged one.
bool is_unreadable_database_error(int code);

// Whether SQLite's log or its index lies beside the database (beside the file its links end at).
bool has_log_beside(const std::filesystem::path& file);

// The last connection to close a database removes its log and the log's index; a connection of
// ours that found them there leaves them there, as the database's own program expects.
void keep_log_after_close(SQLite::Database& database);

// Opens another program's database to read it, leaving nothing beside it that was not there: with
// no log and index beside it, read-write with `query_only` set, so that the last connection to close
// removes the log and index SQLite makes for a database in WAL mode (a read-only connection cannot,
// and leaves them for good); with them there, read-only, leaving them as they are.
base::Result<SQLite::Database> open_database_to_read(const std::filesystem::path& file,
                                                     int busy_timeout_ms = 0);

// Removes a database copy the program was making and every sidecar file SQLite left beside it, so
// nothing of a copy that failed stays.
void remove_database_copy(const std::filesystem::path& copy);

}  // namespace varnel::util
