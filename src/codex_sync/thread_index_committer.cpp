#include "codex_sync/thread_index_committer.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Transaction.h>

#include "util/database.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace {

// The committing thread waits for this many shifts (or the end of the run) before a transaction.
constexpr std::size_t shifts_per_transaction = 512;

SQLite::Database&& tuned(SQLite::Database&& db) {
    tune_committer_connection(db);
    return std::move(db);
}

}  // namespace

void tune_committer_connection(SQLite::Database& db) {
    // A batch's pages stay in memory until its commit instead of spilling into the log early.
    db.exec("PRAGMA cache_size = -32768");
    // Only in WAL mode does a killed process lose nothing committed without a flush at each commit:
    // in a rollback journal the flushes are what keep the database whole after a power loss.
    if (util::ascii_lower(db.execAndGet("PRAGMA journal_mode").getString()) != "wal") return;
    // A commit waits for no disk flush: a flush now would wait for every session file written so far.
    db.exec("PRAGMA synchronous = NORMAL");
    // A checkpoint waits for the disk: none before the log holds 64 MiB, or the connection closes.
    db.exec("PRAGMA wal_autocheckpoint = 16384");
}

base::CommandError index_failure(const std::exception& error) {
    base::CommandError failure = util::command_error_from_sqlite(error);
    failure.message = "Codex's turn index could not be updated: " + failure.message;
    return failure;
}

ShiftCommitter::ShiftCommitter(SQLite::Database db, const std::vector<OffsetColumn>& columns)
    : db_(tuned(std::move(db))), statements_(db_, columns) {}

ShiftCommitter::~ShiftCommitter() {
    (void)finish();
}

base::Status ShiftCommitter::queue(const FirstLineChange& change) {
    std::lock_guard guard(lock_);
    queued_.push_back(change);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    if (queued_.size() >= shifts_per_transaction) wake_.notify_one();
    if (failure_) return *failure_;
    return {};
}

void ShiftCommitter::run() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || queued_.size() >= shifts_per_transaction; });
        if (queued_.empty()) return;
        const std::vector<FirstLineChange> batch = std::exchange(queued_, {});
        guard.unlock();
        base::Status committed = commit(batch);
        guard.lock();
        if (!committed) {
            if (!failure_) failure_ = committed.error();
            continue;
        }
        committed_ += batch.size();
    }
}

base::Status ShiftCommitter::commit(const std::vector<FirstLineChange>& batch) {
    if (batch.empty()) return {};
    try {
        SQLite::Transaction transaction(db_, SQLite::TransactionBehavior::IMMEDIATE);
        for (const FirstLineChange& change : batch) statements_.shift(change);
        transaction.commit();
    } catch (const std::exception& error) {
        return index_failure(error);
    }
    return {};
}

base::Status ShiftCommitter::finish() {
    std::unique_lock guard(lock_);
    if (thread_.joinable()) {
        stopping_ = true;
        wake_.notify_one();
        guard.unlock();
        thread_.join();
        guard.lock();
        stopping_ = false;
    }
    if (failure_) return *failure_;
    return {};
}

std::size_t ShiftCommitter::take_committed() {
    std::lock_guard guard(lock_);
    return std::exchange(committed_, 0);
}

}  // namespace varnel::codex_sync
