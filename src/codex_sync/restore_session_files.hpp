#pragma once

// Putting back every session file of a managed history backup (session_restore.hpp does one):
// where Codex keeps it now, many files at once, and all of them on the disk in one flush before
// the first is renamed into place.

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

struct CheckedHistoryBackup;
struct HistoryRestoreResult;
class DeletedConversations;
class ThreadHistoryIndex;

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

// Each session file of the backup put back as restore_session_file() puts one back, where Codex
// moved it since if it did, with Codex's turn index moved along (a file lost since comes back whole,
// one whose conversation was deleted in Codex since stays deleted). Every file is written beside
// its live file first; once all of them are on the disk, each is renamed into place. Counts what it
// did in `result`. After a failure, files after the one that failed may be put back or not, and
// no staged file is left beside its live file. `index`: Codex's turn index of `codex_home`, not yet
// used by anything else.
base::Status restore_backup_session_files(const std::filesystem::path& codex_home,
                                          const CheckedHistoryBackup& backup,
                                          const DeletedConversations& deleted_since, const StageHook& hook,
                                          ThreadHistoryIndex& index, HistoryRestoreResult& result);

}  // namespace varnel::codex_sync
