#pragma once

// Whether a program holds open a file of the Codex home that a history sync or restore would
// change: renaming a file over one that is held open loses what the program writes next.

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "platform/file_holders.hpp"

namespace varnel::codex_sync {

// The processes that hold a history database (or its journal, -wal or -shm), a session file
// under `sessions` or `archived_sessions`, or the global state file of the Codex home.
// The places among them whose file system did not answer are added to `not_answering` (when given).
std::vector<platform::FileHolder> find_history_holders(
    const std::filesystem::path& codex_home, const std::filesystem::path& proc_root = "/proc",
    std::vector<std::filesystem::path>* not_answering = nullptr);

// Whether a process of this command name is Codex: its command-line program, its app server or its
// desktop program.
bool is_codex_program(std::string_view program);

// The command that would change those files, which its refusal asks the user to run again.
enum class HistoryChange { sync, restore };

// Fails when a process holds one of those files, naming the first such process and its file:
// "{program} (process {pid}) has {file} open. Close Codex, then synchronize again." (or "restore
// again"), "Close that program" instead of "Close Codex" when the program is not Codex. Fails too
// while an overlay that may show the Codex home is mounted where this user's processes see it (see
// platform::find_overlay_showing), naming its mount point and the folder.
base::Status refuse_held_history_files(const std::filesystem::path& codex_home, HistoryChange change,
                                       const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::codex_sync
