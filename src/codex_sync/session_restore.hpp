#pragma once

// Putting one session file of a managed history backup back into the Codex home. A sync changes
// only a session file's first line (its session metadata), so that line is what a restore puts
// back: every line after it stays as the live file holds it now, and whatever Codex wrote since
// the backup is kept.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

class ThreadHistoryIndex;

enum class SessionFileRestore {
    restored,
    // Its first line already the copy's (a file the sync skipped), or a copy without one.
    unchanged,
    // A link at the session file's place: neither followed nor replaced.
    left_link,
};

// The backup's copy of a session file, when there is one, is a regular file and no link:
// "{copy} is a link, not a file", or what util::not_regular_file_error says. A link that names
// nothing counts as no copy.
base::Status check_session_copy(const std::filesystem::path& copy);

// Writes the backup's copy's first line, line break included, followed by every line after the
// live file's first, through a sibling (restore_staging_suffix) renamed over the file, which keeps
// its mode; lines appended while it is written are carried over. A session file that is gone comes
// back whole (mode 0600); a copy without a first line leaves the live file as it is. The copy is
// read only when it is itself a regular file; anything at the target but a regular file, a link or
// nothing is refused naming it. Running it again gives the same file. With an `index`, Codex's
// turn index of the conversation moves with the file's later lines (thread_history_index.hpp); a
// file that comes back whole moves back the offsets the backup's sync to `synced_provider` moved,
// when the index still holds them where that sync put them.
base::Result<SessionFileRestore> restore_session_file(const std::filesystem::path& copy,
                                                      const std::filesystem::path& target,
                                                      const StageHook& hook = {},
                                                      ThreadHistoryIndex* index = nullptr,
                                                      std::string_view synced_provider = {});

// Where Codex moved a session file since a backup: archiving a conversation moves its file from
// `sessions` into `archived_sessions`, unarchiving moves it back, keeping its name. The folders are
// walked once, on the first question.
class MovedSessionFiles {
public:
    // `backed_up`: every path, relative to the Codex home, that the backup holds a copy for.
    MovedSessionFiles(std::filesystem::path codex_home, const std::vector<std::string>& backed_up);

    // The file now standing in the other of the two folders under the name of `relative`, when
    // exactly one does and the backup holds no copy of its own for it; nothing otherwise.
    std::optional<std::filesystem::path> now_at(std::string_view relative);

private:
    std::filesystem::path codex_home_;
    std::set<std::string, std::less<>> backed_up_;
    // File name to the relative paths of the files under that name, once walked.
    std::optional<std::multimap<std::string, std::string>> by_name_;
};

}  // namespace varnel::codex_sync
