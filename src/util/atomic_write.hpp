#pragma once

// Whole-file replacement that never leaves a half-written target: a temporary file created with
// O_EXCL next to the target is written and flushed to disk, renamed over the target, and the
// folder is flushed. The temporary file is removed on every failure; one left by a process that
// was killed mid-write (".<name>.tmp-<12 hex digits>") is removed by the next write of that file or
// by remove_interrupted_writes(). A target that is a symbolic link is written through: the file
// the link finally names is replaced (its temporary file beside it) and the link stays as it is,
// so a file a dotfile manager links into place stays linked. A write holds an exclusive flock() on its
// temporary file until the rename is done, so no clean-up removes a file that a write in progress still
// needs.

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace varnel::util {

// The file a write of a path replaces: the path itself, or the file its chain of symbolic links
// finally names (a relative link read from its own folder; at most `max_link_hops` links).
struct WriteTarget {
    std::filesystem::path file;
    bool through_link = false;
    bool exists = false;

    // A link whose chain ends at no file.
    bool dangling() const { return through_link && !exists; }
};

inline constexpr int max_link_hops = 40;

// Failures: command_error_from_io naming `path`; a chain too long or looping is ELOOP.
base::Result<WriteTarget> resolve_write_target(const std::filesystem::path& path);

// A link whose chain ends at no file. A write refuses it rather than create a file wherever it
// points; the refusal's text (dangling_link_message) names both ends.
bool is_dangling_link(const std::filesystem::path& path);
std::string dangling_link_message(const std::filesystem::path& link, const std::filesystem::path& missing);

// Refuses a write where something other than a regular file is, links followed: a FIFO, a
// device, a socket or a folder, named as read_client_file names it ("~/.codex/config.toml is not a
// regular file", "... is a folder, not a file"). Nothing there, or a regular file, passes. Every
// write checks this; a writer of several files checks them all before its first write.
base::Status check_writable_target(const std::filesystem::path& path);

// Runs once the temporary copy is written and flushed to disk, just before it replaces the
// target: the last moment a writer can look at the target it is about to replace. A failure
// refuses the write with that error; the temporary file goes and the target is untouched.
using BeforeReplace = std::function<base::Status()>;

// Writes `content` as the whole new content of `path`. The folder must exist. An existing
// target keeps its permission bits; a new file gets `new_file_mode` (0600 unless given). Through
// a link, both rules apply to the file the link names.
// Failures: toolOperationFailed naming the file as the user gave it, home shown as "~"
// ("Permission denied: ~/.codex/config.toml"); a dangling link, or a target that is no regular
// file (check_writable_target), is refused, nothing written.
base::Status atomic_write(const std::filesystem::path& path, std::string_view content,
                          mode_t new_file_mode = 0600, const BeforeReplace& before_replace = {});

// As atomic_write, but the file ends with exactly `mode`, also when it existed with another:
// for files that must stay private whatever an earlier version left.
base::Status atomic_write_with_mode(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                    const BeforeReplace& before_replace = {});

// Told, the moment the new file has taken the target's place, where the file it replaced now is:
// whether that is the file the write was made from. No: another program replaced the target in
// the last moment before ours. Not told when nothing was there.
using ReplacedCheck = std::function<base::Result<bool>(const std::filesystem::path& replaced)>;

// As atomic_write (or atomic_write_with_mode, with `mode`), the target swapped with the new file in
// one step (renameat2 RENAME_EXCHANGE, where the file system has it) so that what it replaced can be
// looked at. When `replaced_check` says it is not what the write was made from, the other program's
// file is put back in place of ours while ours is still there, and `took_back` is set: nothing of
// the write is left. Where nothing was there, the new file takes the place only while that is still
// so (else `took_back`). On a file system without the exchange, a plain rename, unchecked.
// If the target was replaced yet again before ours could be taken back, the other program's file
// is kept beside it as ".<name>.tmp-<hex>.replaced" and the write fails naming it.
base::Status atomic_write_checked(const std::filesystem::path& path, std::string_view content,
                                  std::optional<mode_t> mode, mode_t new_file_mode,
                                  const BeforeReplace& before_replace, const ReplacedCheck& replaced_check,
                                  bool& took_back);

// Writes the new content into the temporary file open at `fd`; a failure refuses the write, the
// temporary file goes and the target is untouched.
using WriteContent = std::function<base::Status(int fd)>;

// As atomic_write, with the content written by `write_content` rather than held in memory (a copy
// streamed from another file). The file ends with `mode`; without one, an existing file keeps its
// mode and a new one gets 0600.
base::Status atomic_write_streamed(const std::filesystem::path& path, const WriteContent& write_content,
                                   std::optional<mode_t> mode);

// Removes the temporary files of interrupted writes of any file in `folder` (not below it).
// Failures are dropped: what cannot be removed now is tried again next time.
void remove_interrupted_writes(const std::filesystem::path& folder);

// The same for the given targets only: in a folder that another program owns, only the temporary
// files of the files we write there are ours to remove. Each folder is listed once.
void remove_interrupted_writes_of(const std::vector<std::filesystem::path>& targets);

// Flushes a folder's entries (a rename or a removal in it) to the disk.
base::Status sync_folder(const std::filesystem::path& folder);

}  // namespace varnel::util
