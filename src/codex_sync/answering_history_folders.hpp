#pragma once

// Whether the folders of the Codex home that the history commands read and write answer at all:
// asked before a command takes any lock, so that a mount that never answers (on the Codex home
// itself, its session folders or its backups) is named instead of holding the command, and with
// it Codex's writer locks or the history lock, for ever.

#include <filesystem>
#include <vector>

#include "base/errors.hpp"

namespace varnel::codex_sync {

// The Codex home, its two session folders, "backups_state" and the history backups' own folder,
// and the folders of the history lock ("tmp") and of Codex's writer locks.
std::vector<std::filesystem::path> history_folders(const std::filesystem::path& codex_home);

// Fails, naming the first of history_folders that does not answer (platform::places_not_answering):
// "{folder} does not answer (its file system is not
// responding): nothing was read or changed. Try again once it answers."
base::Status refuse_unanswering_history_folders(const std::filesystem::path& codex_home);

}  // namespace varnel::codex_sync
