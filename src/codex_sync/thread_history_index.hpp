#pragma once

// Codex's index of where each turn of a conversation starts in its session file
// (thread_history_1.sqlite): byte offsets into the file, which move with the file's later lines
// when a sync or a restore replaces its first line (first_line_change.hpp). Each shift is written
// to the run's journal before the file's rename (thread_index_journal.hpp), committed with others
// after it (thread_index_committer.hpp), and finished at the next start when the run died between
// the two (thread_index_recovery.hpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/first_line_change.hpp"
#include "codex_sync/stage_hook.hpp"
#include "codex_sync/thread_index_recovery.hpp"
#include "codex_sync/thread_index_statements.hpp"

namespace varnel::codex_sync {

class ShiftCommitter;
class ShiftJournal;

// The index of one Codex home for the length of one sync or restore, while the run holds the
// writer locks of the conversations it changes. Safe to use from several threads at once. A home
// without the database, its tables or its offset columns has nothing to shift, and no call fails
// for it.
class ThreadHistoryIndex {
public:
    explicit ThreadHistoryIndex(std::filesystem::path codex_home);
    // Commits what is still queued; a failure leaves the journal for the next start.
    ~ThreadHistoryIndex();
    ThreadHistoryIndex(const ThreadHistoryIndex&) = delete;
    ThreadHistoryIndex& operator=(const ThreadHistoryIndex&) = delete;

    // Before the file is renamed: true when the conversation has offsets the change moves, its
    // journal line is written and the caller must call shift() after the rename, or cancel() when
    // it renames nothing. A conversation is shifted at most once per run (two files naming one
    // conversation).
    base::Result<bool> prepare(const FirstLineChange& change);
    // Reads the index ahead of the first call that needs it, so that a caller can have it read
    // beside other work; a failure is answered by the next call, as if that call had read it.
    void load();
    // Every offset the index holds for the conversation, in no particular order; none when it
    // has none or the home has no index.
    base::Result<std::vector<std::int64_t>> offsets_of(const std::string& thread_id);
    // After the rename: queued, and committed with the others of its batch in one transaction;
    // answers a failure of an earlier batch.
    base::Status shift(const FirstLineChange& change, const StageHook& hook = {});
    // The file was not renamed after all.
    void cancel(const FirstLineChange& change);
    // At the end of the run: commits every queued shift, then the journal goes.
    base::Status finish(const StageHook& hook = {});

private:
    base::Status open_locked();
    void announce_locked(const StageHook& hook);

    std::filesystem::path codex_home_;
    std::mutex lock_;
    bool loaded_ = false;
    // Every offset of every conversation, read once and moved with each shift: the writer locks
    // keep Codex from changing them.
    OffsetsByThread threads_;
    std::vector<OffsetColumn> columns_;
    std::set<std::string, std::less<>> claimed_threads_;
    std::unique_ptr<ShiftCommitter> committer_;
    std::optional<base::CommandError> unreported_failure_;
    // Held while the journal is made or written, never while waiting for lock_.
    std::mutex journal_lock_;
    std::unique_ptr<ShiftJournal> journal_;
    // Journal lines whose shift is neither committed nor cancelled: the journal stays while any is.
    std::size_t unresolved_ = 0;
};

}  // namespace varnel::codex_sync
