#pragma once

// Commits the turn index shifts of a run on a thread of its own, while the renames go on: the
// shifts of many conversations share one transaction, so each page of the index is written about
// once per batch.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.hpp"
#include "codex_sync/first_line_change.hpp"
#include "codex_sync/thread_index_statements.hpp"

namespace varnel::codex_sync {

// The committer's own settings of its connection (Codex's connections keep theirs): a larger page
// cache, and in WAL mode no disk flush at each commit; a database in another journal mode keeps
// its flushes.
void tune_committer_connection(SQLite::Database& db);

class ShiftCommitter {
public:
    // The connection is the committer's alone.
    ShiftCommitter(SQLite::Database db, const std::vector<OffsetColumn>& columns);
    // Commits what is still queued.
    ~ShiftCommitter();
    ShiftCommitter(const ShiftCommitter&) = delete;
    ShiftCommitter& operator=(const ShiftCommitter&) = delete;

    // Queued with the others of its batch; answers a failure of an earlier batch.
    base::Status queue(const FirstLineChange& change);
    // Commits every queued shift and stops the thread (a later queue() starts another); the first
    // failure of the run. A failed batch's journal lines stay for the next start.
    base::Status finish();
    // The shifts committed since the last call.
    std::size_t take_committed();

private:
    void run();
    base::Status commit(const std::vector<FirstLineChange>& batch);

    SQLite::Database db_;
    OffsetStatements statements_;
    std::mutex lock_;
    std::vector<FirstLineChange> queued_;
    std::thread thread_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<base::CommandError> failure_;
    std::size_t committed_ = 0;
};

// "Codex's turn index could not be updated: {SQLite's text}".
base::CommandError index_failure(const std::exception& error);

}  // namespace varnel::codex_sync
