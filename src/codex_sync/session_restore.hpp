#pragma once

// Putting one session file of a managed history backup back into the Codex home. A sync changes
// only a session file's first line (its session metadata), so that line is what a restore puts
// back: every line after it stays as the live file holds it now, and whatever Codex wrote since
// the backup is kept.

#include <filesystem>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

enum class SessionFileRestore {
    restored,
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
// nothing is refused naming it. Running it again gives the same file.
base::Result<SessionFileRestore> restore_session_file(const std::filesystem::path& copy,
                                                      const std::filesystem::path& target,
                                                      const StageHook& hook = {});

}  // namespace varnel::codex_sync
