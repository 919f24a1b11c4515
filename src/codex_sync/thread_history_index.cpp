/*
 * Keeps a conversation's turn offsets in step with its session file when the first line changes
 * length. The index is read into memory once; prepare() claims a conversation and journals its
 * rows, the caller renames the file, then shift() updates the memory copy and queues the change
 * for the committer, or cancel() gives the claim up. finish() waits for the commits and drops the
 * journal once nothing is owed. Where both locks are held, lock_ is taken before journal_lock_.
 */
#include "codex_sync/thread_history_index.hpp"

#include <exception>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/thread_index_committer.hpp"
#include "codex_sync/thread_index_journal.hpp"
#include "util/database.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

ThreadHistoryIndex::ThreadHistoryIndex(fs::path codex_home) : codex_home_(std::move(codex_home)) {}

ThreadHistoryIndex::~ThreadHistoryIndex() {
    (void)finish();
}

// Expects lock_ to be held. loaded_ is set before the open, so the database is tried once and a
// failure is answered once.
base::Status ThreadHistoryIndex::open_locked() {
    if (loaded_) {
        if (!unreported_failure_) return {};
        base::CommandError failure = std::move(*unreported_failure_);
        unreported_failure_.reset();
        return failure;
    }
    loaded_ = true;
    const fs::path path = codex_home_ / thread_history_database_name;
    if (!has_metadata(path)) return {};
    auto opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return opened.error();
    try {
        SQLite::Database db = std::move(opened).value();
        std::vector<OffsetColumn> columns = offset_columns_of(db);
        if (columns.empty()) return {};
        // Read while db is still ours: the next line moves the connection into the committer.
        threads_ = read_every_offset(db, columns);
        committer_ = std::make_unique<ShiftCommitter>(std::move(db), columns);
        columns_ = std::move(columns);
    } catch (const std::exception& error) {
        return index_failure(error);
    }
    return {};
}

void ThreadHistoryIndex::load() {
    std::lock_guard guard(lock_);
    if (loaded_) return;
    if (base::Status opened = open_locked(); !opened) unreported_failure_ = opened.error();
}

base::Result<bool> ThreadHistoryIndex::prepare(const FirstLineChange& change) {
    if (change.length_change() == 0 || change.thread_id.empty()) return false;
    ShiftRecord record{change, {}, std::nullopt, false};
    {
        std::lock_guard guard(lock_);
        if (auto opened = open_locked(); !opened) return opened.error();
        const auto indexed = threads_.find(change.thread_id);
        // A second file naming a claimed conversation gets false too, so its offsets are not moved
        // twice.
        if (!committer_ || indexed == threads_.end() || claimed_threads_.contains(change.thread_id))
            return false;
        for (const RowOffset& row : indexed->second) {
            if (change.moves(row.value))
                record.rows.push_back({columns_[row.column].name(), row.row, row.value});
        }
        if (record.rows.empty()) return false;
        // Claimed and counted before lock_ is released: another thread preparing this conversation
        // gets false, and finish() cannot drop the journal while the line is being written.
        claimed_threads_.insert(change.thread_id);
        ++unresolved_;
    }
    // Written without holding up the other files' calls; the claim keeps the conversation ours.
    const std::string line = shift_record_line(record);
    base::Status written = [&]() -> base::Status {
        std::lock_guard guard(journal_lock_);
        // Made with the first line, so a run that moves no offset creates no journal.
        if (!journal_) {
            auto created = ShiftJournal::create(codex_home_);
            if (!created) return created.error();
            journal_ = std::move(created).value();
        }
        return journal_->append(line);
    }();
    if (!written) {
        std::lock_guard guard(lock_);
        claimed_threads_.erase(change.thread_id);
        --unresolved_;
        return written.error();
    }
    return true;
}

base::Result<std::vector<std::int64_t>> ThreadHistoryIndex::offsets_of(const std::string& thread_id) {
    std::lock_guard guard(lock_);
    if (auto opened = open_locked(); !opened) return opened.error();
    std::vector<std::int64_t> offsets;
    if (const auto indexed = threads_.find(thread_id); indexed != threads_.end()) {
        offsets.reserve(indexed->second.size());
        for (const RowOffset& row : indexed->second) offsets.push_back(row.value);
    }
    return offsets;
}

// Needs a prepare() that answered true, which means committer_ exists. The hook runs with lock_
// held, so it must not call back into this object.
base::Status ThreadHistoryIndex::shift(const FirstLineChange& change, const StageHook& hook) {
    std::lock_guard guard(lock_);
    announce_locked(hook);
    if (hook) hook("thread-index-shift");
    // What the committer will write, so that the offsets answered from memory stay the index's.
    if (const auto indexed = threads_.find(change.thread_id); indexed != threads_.end()) {
        for (RowOffset& row : indexed->second) row.value = change.moved(row.value);
    }
    return committer_->queue(change);
}

// The committing thread never calls the hook: the callers' threads say what it committed.
void ThreadHistoryIndex::announce_locked(const StageHook& hook) {
    if (!committer_) return;
    // take_committed() resets its count, so each commit is subtracted once: with 515 lines
    // unresolved and a batch of 512 committed, 3 remain.
    for (std::size_t committed = committer_->take_committed(); committed > 0; --committed) {
        --unresolved_;
        if (hook) hook("thread-index-shifted");
    }
}

// Dropping the claim lets another file of the conversation be prepared later in the run.
void ThreadHistoryIndex::cancel(const FirstLineChange& change) {
    std::lock_guard guard(lock_);
    claimed_threads_.erase(change.thread_id);
    --unresolved_;
    // Unwritten, the line would only be passed over at the next start, as its file keeps its
    // first line; written, no later file of that name can take its shift.
    std::lock_guard journal_guard(journal_lock_);
    if (journal_) (void)journal_->append(shift_record_line(ShiftRecord{change, {}, std::nullopt, true}));
}

base::Status ThreadHistoryIndex::finish(const StageHook& hook) {
    std::lock_guard guard(lock_);
    if (!committer_) return {};
    // Joins the committing thread with lock_ held; that thread takes only the committer's own
    // lock, so it can end.
    const base::Status committed = committer_->finish();
    announce_locked(hook);
    if (!committed) return committed;
    std::lock_guard journal_guard(journal_lock_);
    // With three lines journaled, two shifts committed and one neither shifted nor cancelled,
    // unresolved_ is 1 and the journal stays.
    if (journal_ && unresolved_ == 0) {
        journal_->remove();
        journal_.reset();
    }
    return {};
}

}  // namespace varnel::codex_sync
