#pragma once

// Codex's own writer lock of a conversation, which it takes before it writes the conversation's
// session file and keeps while it runs: `thread-writer-locks/<conversation id>.lock` of the Codex
// home, flocked exclusively, taken and released only under a short exclusive flock of
// `thread-writer-locks/.coordination.lock`. A Codex that finds a conversation's lock taken writes
// nothing ("thread <id> already has an active writer"), so holding the locks of every session file
// a sync or restore changes, from before its backup until after its last rename, keeps Codex from
// writing into a file that a rename then replaces.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/conversation_id.hpp"
#include "codex_sync/history_holders.hpp"
#include "codex_sync/stage_hook.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

// Descriptors kept free beside the locks, for the work done while they are held (databases,
// copies on a few threads, the run record).
inline constexpr std::size_t descriptors_kept_free = 128;

// The writer locks of a set of conversations, held until released or destroyed.
class ThreadWriterLocks {
public:
    // Takes the lock of the conversation of each file (files without one, and a second file of
    // one conversation, add none) as Codex does: creates the folder (0777 less the umask) and the
    // lock files (0666 less the umask) where missing, no link followed for a lock file; waits for
    // `.coordination.lock` (giving up after a long while), then flocks each conversation's lock
    // without waiting, then lets go of `.coordination.lock`. A lock file that its releaser
    // unlinked after we opened it is opened again, so that it never counts as held.
    //
    // Refuses, having released whatever it took, when a conversation's lock is held by another
    // process: "{program} (process {pid}) is writing the conversation in {file}. Close Codex, then
    // synchronize again." ("restore again"), or "Another program is writing the conversation in
    // {file} (it holds {lock file}). ..." when no process is found holding it; when the locks
    // would leave fewer than descriptors_kept_free descriptors free: "{n} conversations would be
    // locked at once, more than this process may hold open (open-file limit {limit}). Raise the
    // limit (ulimit -n), then ..."; or when a lock file cannot be opened, naming it. The hook
    // is called with "writer-lock-opened" after each lock file is opened and before it is locked.
    // The conversation of a file in `known` is taken from there, its first line not read again.
    static base::Result<ThreadWriterLocks> acquire(const std::filesystem::path& codex_home,
                                                   const std::vector<std::filesystem::path>& session_files,
                                                   HistoryChange change, const StageHook& hook = {},
                                                   const KnownConversations& known = {});

    ThreadWriterLocks(ThreadWriterLocks&& other) noexcept = default;
    ThreadWriterLocks& operator=(ThreadWriterLocks&& other) noexcept;
    ThreadWriterLocks(const ThreadWriterLocks&) = delete;
    ThreadWriterLocks& operator=(const ThreadWriterLocks&) = delete;
    ~ThreadWriterLocks();

    // Releases the locks as Codex does: under `.coordination.lock`, each lock file is closed and
    // unlinked. When `.coordination.lock` cannot be had, the locks are closed and their files left
    // (an unlocked lock file is free to take). Nothing once released.
    void release();

    std::size_t size() const { return held_.size(); }

    // Whether Codex, keeping the protocol, cannot be writing the file now: one of the files the
    // locks were taken for, a file of a conversation whose lock is held, or a file with no
    // conversation id. Only while the locks are held.
    bool covers(const std::filesystem::path& session_file) const;

private:
    struct Held {
        std::string conversation_id;
        std::filesystem::path lock_file;
        util::OpenFile file;
    };
    explicit ThreadWriterLocks(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::filesystem::path folder_;
    std::vector<Held> held_;
    std::set<std::filesystem::path> covered_files_;
    std::set<std::string, std::less<>> held_ids_;
};

}  // namespace varnel::codex_sync
