#pragma once

// Codex's index of where each turn of a conversation starts in its session file
// (thread_history_1.sqlite): byte offsets into the file. A rewrite that changes a session file's
// first line moves every later line by the change in its length, so the offsets after that line
// move with it, after the file is renamed into place.
//
// The rename and the transaction cannot be one step: before the rename, a line of the run's shift
// journal (tmp/thread-index-shifts/) says where the conversation's later lines began before and
// after, and what the offsets added up to. The shifts of many conversations then go into one
// transaction. The next run, or the next start, finds a journal left by a run that died, reads
// where each file's later lines begin now and shifts what is still unshifted.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

inline constexpr const char* thread_history_database_name = "thread_history_1.sqlite";

// One session file whose first line is replaced: where its second line begins before and after.
struct FirstLineChange {
    std::string thread_id;
    std::filesystem::path file;
    std::int64_t old_end = 0;
    std::int64_t new_end = 0;
};

// The conversation a session-meta line belongs to: `payload.id`, else the top-level `id`.
std::optional<std::string> session_meta_thread_id(const nlohmann::json& meta);

// The index of one Codex home for the length of one sync or restore. Safe to use from several
// threads at once. A home without the database, its tables or its offset columns has nothing to
// shift, and no call fails for it.
class ThreadHistoryIndex {
public:
    explicit ThreadHistoryIndex(std::filesystem::path codex_home);
    // Commits what is still queued; a failure leaves the journal for the next start.
    ~ThreadHistoryIndex();
    ThreadHistoryIndex(const ThreadHistoryIndex&) = delete;
    ThreadHistoryIndex& operator=(const ThreadHistoryIndex&) = delete;

    // Before the file is renamed: true when the conversation has offsets to shift, its journal
    // line is written and the caller must call shift() after the rename, or cancel() when it
    // renames nothing. A conversation is shifted at most once per run (two files naming one
    // conversation).
    base::Result<bool> prepare(const FirstLineChange& change);
    // Every offset the index holds for the conversation, in no particular order; none when it
    // has none or the home has no index.
    base::Result<std::vector<std::int64_t>> offsets_of(const std::string& thread_id);
    // After the rename: the offsets at or after the old second line move by the change in length.
    // Queued, and committed with the others of its batch in one transaction on a thread of the
    // index's own; answers a failure of an earlier batch.
    base::Status shift(const FirstLineChange& change, const StageHook& hook = {});
    // The file was not renamed after all.
    void cancel(const FirstLineChange& change);
    // At the end of the run: commits every queued shift, then the journal goes. Shifts after it
    // start a new committing thread.
    base::Status finish(const StageHook& hook = {});

private:
    struct Connection;
    class Journal;
    base::Status open_locked();
    void commit_queued();
    base::Status commit(const std::vector<FirstLineChange>& batch);
    void announce_locked(const StageHook& hook);

    std::filesystem::path codex_home_;
    std::mutex lock_;
    bool loaded_ = false;
    // What each indexed conversation's offsets add up to, how many there are, and the lowest.
    struct ThreadOffsets {
        std::int64_t sum = 0;
        std::int64_t count = 0;
        std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    };
    std::map<std::string, ThreadOffsets, std::less<>> threads_;
    std::set<std::string, std::less<>> claimed_threads_;
    std::unique_ptr<Connection> connection_;  // reads, under lock_
    std::unique_ptr<Connection> writer_;      // the committing thread's alone
    std::unique_ptr<Journal> journal_;
    std::vector<FirstLineChange> queued_;
    std::thread committer_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<base::CommandError> commit_failure_;
    // Committed shifts the stage hook has not been told of.
    std::size_t unannounced_ = 0;
    // Journal lines whose shift is neither committed nor cancelled: the journal stays while any is.
    std::size_t unresolved_ = 0;
};

// Whether a run that died left records of shifts behind.
bool has_interrupted_index_shifts(const std::filesystem::path& codex_home);

// With the sync lock held, before an interrupted run is finished: completes each recorded shift
// whose file was renamed and whose offsets are still as they were, then removes every journal
// (and every single-conversation record an older version left). Offsets Codex has changed since
// are left as Codex wrote them. Answers what failed.
std::vector<std::string> finish_interrupted_index_shifts(const std::filesystem::path& codex_home);

}  // namespace varnel::codex_sync
