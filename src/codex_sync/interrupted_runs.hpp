#pragma once

// What a history sync or restore of ours leaves when its process dies: the record of the run
// (run_record.hpp) and files of our own naming. The next start, sync or restore finishes or rolls
// back the run and removes the files.
//
// A run that died before its record said its backup was complete had changed nothing of Codex's:
// it is rolled back by removing its half-made backup. A sync's backup already listed stays, each
// of its copies that is still a live file under a second name made a copy of its own. A run that
// died later is finished: a sync by running its database, rollout and workspace steps again, a
// restore by putting its backup back again (or, when that backup can no longer be read, its
// safety backup). Finishing rather than restoring the backup keeps what Codex wrote since the run
// began, and both steps give the same result when run twice.

#include <filesystem>
#include <string>
#include <vector>

#include "codex_sync/rollout_io.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

// With the sync lock held: deals with the record left by a run that died, then removes the
// leftovers when there was a record or a half-removed backup (a run that ends, even in failure,
// removes its own). Answers what the page is told: the sentence that says which run was finished
// or rolled back, then what failed while finishing it; nothing when no run was interrupted.
// A sync it finishes rewrites only the files `may_change` lets it (those whose writer locks the
// caller holds).
std::vector<std::string> recover_interrupted_run(const std::filesystem::path& codex_home,
                                                 const StageHook& hook = {},
                                                 const SessionFileFilter& may_change = {});

// At start: the same, taking the lock for it, when a record or a half-made backup is there and no
// live run holds the lock. Nothing when there is nothing to do.
std::vector<std::string> recover_interrupted_history(const std::filesystem::path& codex_home);

// The session files a sync or restore changes, whose conversations' writer locks it holds
// (thread_writer_locks.hpp): its `own` (changed_session_files.hpp), and those the run it finishes
// first, one that was interrupted, changes.
std::vector<std::filesystem::path> files_a_history_run_changes(const std::filesystem::path& codex_home,
                                                               std::vector<std::filesystem::path> own);

// Removes what runs of ours that were cut short left, recognised by our own names only:
// half-made or half-removed backups (".partial-*" in the backups folder), rewritten rollout files
// and restored files not yet renamed into place ("{file}.history-sync-tmp",
// "{file}.history-restore-tmp"), staged databases with their SQLite companions, and the
// temporary file of a global-state write. Only while holding the sync lock.
void remove_history_leftovers(const std::filesystem::path& codex_home);

}  // namespace varnel::codex_sync
