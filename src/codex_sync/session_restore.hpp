#pragma once

// Putting one session file of a managed history backup back into the Codex home. A sync changes
// only a session file's first line (its session metadata), so that line is what a restore puts
// back: every line after it stays as the live file holds it now, and whatever Codex wrote since
// the backup is kept.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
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

// Where a session file is written: the folder that holds it, open for the *at() calls (opened from
// the Codex home without following a link, platform/folder_beneath.hpp), its name there, and the
// path that names it in answers and in Codex's turn index. Nothing is looked up through `path`.
struct SessionFilePlace {
    int folder = -1;
    std::string name;
    std::filesystem::path path;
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
// turn index of the conversation moves with the file's later lines (thread_history_index.hpp), from
// where the live file has them, or from where the backup's sync to `synced_provider` left them when
// the first line was edited by hand since; offsets on neither stay as they are. A last line the
// sync ended with a line break loses it again unless Codex has indexed that line. A file that comes
// back whole moves back the offsets that sync moved, when the index still holds them where that
// sync put them.
base::Result<SessionFileRestore> restore_session_file(const std::filesystem::path& copy,
                                                      const SessionFilePlace& target,
                                                      const StageHook& hook = {},
                                                      ThreadHistoryIndex* index = nullptr,
                                                      std::string_view synced_provider = {});

// The same at a path whose folders are taken as they are, links included.
base::Result<SessionFileRestore> restore_session_file(const std::filesystem::path& copy,
                                                      const std::filesystem::path& target,
                                                      const StageHook& hook = {},
                                                      ThreadHistoryIndex* index = nullptr,
                                                      std::string_view synced_provider = {});

// One session file's restore in two steps, so that many files go to the disk in one flush of the
// file system between them instead of one flush each. stage() writes beside the live file what
// restore_session_file() would write with `index` and starts it on its way to the disk (a file on another
// file system than `flushed_device` is flushed on its own); no descriptor stays open. Once the
// caller has flushed the file system, finish() renames it into place as restore_session_file()
// does. A file that is gone, or that was replaced or cut in between, is restored by
// restore_session_file() within finish(). A staged file whose finish() is never called is
// discard()ed. The place's folder stays open until then.
class StagedSessionFile {
public:
    static base::Result<StagedSessionFile> stage(const std::filesystem::path& copy,
                                                 const SessionFilePlace& target, ThreadHistoryIndex* index,
                                                 dev_t flushed_device);
    StagedSessionFile(StagedSessionFile&&) noexcept;
    StagedSessionFile& operator=(StagedSessionFile&&) noexcept;
    ~StagedSessionFile();

    base::Result<SessionFileRestore> finish(const StageHook& hook, ThreadHistoryIndex* index,
                                            std::string_view synced_provider);
    // Removes what stage() wrote.
    void discard();

private:
    struct Written;
    StagedSessionFile(std::filesystem::path copy, SessionFilePlace target);

    std::filesystem::path copy_;
    SessionFilePlace target_;
    std::optional<SessionFileRestore> outcome_;  // known without a write
    std::unique_ptr<Written> written_;
};

}  // namespace varnel::codex_sync
