#pragma once

// The session files a history sync or restore is going to write, worked out before it takes the
// writer locks of their conversations (thread_writer_locks.hpp): only these are locked, so a home
// of many conversations of which few change needs few descriptors, and Codex stays free to write
// every other conversation meanwhile.

#include <filesystem>
#include <string>
#include <vector>

#include "codex_sync/conversation_id.hpp"

namespace varnel::codex_sync {

struct CheckedHistoryBackup;

// The regular session files (links left out) whose first line a sync to `target` rewrites: those
// the sync finds naming another provider, as its preview counts them.
std::vector<std::filesystem::path> files_a_sync_rewrites(const std::filesystem::path& codex_home,
                                                         const std::string& target);

// What a restore of `backup` may write: each of its session files whose live file is gone or starts
// with another first line than the backup's copy, and that copy (its first line names the
// conversation it puts back, wherever Codex moved the file since). With `read`, the conversation
// of each of these files whose first line it read is kept there, so that it is not read again.
std::vector<std::filesystem::path> files_a_restore_writes(const std::filesystem::path& codex_home,
                                                          const CheckedHistoryBackup& backup,
                                                          KnownConversations* read = nullptr);

}  // namespace varnel::codex_sync
