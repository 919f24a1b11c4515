#pragma once

// Codex's two history databases: the read-only look of the inspection and the sync, the update
// of the `threads` rows, and consistent copies of a database that Codex may be writing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"
#include "util/database.hpp"

namespace varnel::codex_sync {

// The two databases of the database pass, in pass order.
inline constexpr const char* history_database_names[] = {"state_5.sqlite", "history.sqlite"};
// The files SQLite keeps beside a database: the rollback journal, the write-ahead log and its index.
inline constexpr const auto& database_companion_suffixes = util::database_sidecar_endings;

struct HistoryDatabaseInspection {
    std::string path;
    bool exists = false;
    bool is_codex_database = false;
    bool quick_check_ok = false;
    std::vector<std::string> tables;
    // Provider (null and empty ones as "(missing)") and its row count, in query order.
    std::vector<std::pair<std::string, std::uint64_t>> provider_counts;
    std::uint64_t total_thread_rows = 0;
    // Why the database could not be opened at all (a FIFO beside it, no access), naming the file.
    std::optional<std::string> open_error;
};

// Opens an existing database read-only. "Database file does not exist: {path}" when it is
// missing, "{path} is not a regular file" for a FIFO or a device (never opened); an open failure
// is the SQLite error.
base::Result<std::unique_ptr<SQLite::Database>> open_history_database_readonly(
    const std::filesystem::path& path);

// True when "PRAGMA quick_check" answers "ok" (any ASCII case).
base::Result<bool> quick_check_database(SQLite::Database& database);

// Never fails: failures show as false flags and empty lists.
HistoryDatabaseInspection inspect_history_database(const std::filesystem::path& path);

// A row of `threads`: the conversation and the session file Codex keeps it in.
struct ThreadRollout {
    std::string id;
    std::optional<std::string> rollout_path;
};

// Every row of `threads`, in row order; fails when the query or a value fails.
base::Result<std::vector<ThreadRollout>> collect_thread_rollouts(SQLite::Database& database);

// Sets the provider of every listed conversation to `target` and marks each as having a user
// event, in one transaction, so that no row is ever seen with one change and not the other; the
// number of rows both statements changed.
base::Result<std::uint64_t> update_thread_providers(SQLite::Database& database, const std::string& target,
                                                    const std::vector<std::string>& ids,
                                                    const StageHook& hook = {});

// Opens the database for writing once, so that SQLite rolls back what a writer that died left in
// its rollback journal (or replays its write-ahead log): a read-only reader cannot, and a copy of
// the file alone would hold the half-written pages.
base::Status settle_database(const std::filesystem::path& path);

// A consistent copy of a live database (its write-ahead log included) into `target`, through
// SQLite's online backup, so that writes Codex makes meanwhile are never half copied. The copy
// is one self-contained file; `target` must not exist. It is not flushed to the disk: its caller
// puts it there with the other copies of its backup.
base::Status copy_live_database(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace varnel::codex_sync
