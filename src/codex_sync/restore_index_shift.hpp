#pragma once

// How a session file's restore moves Codex's turn index (thread_history_index.hpp) with the file's
// later lines: which offsets move, from where, and when they are left as they are. The restore
// (session_restore.hpp) hands in what it has read of the backup's copy and the live file.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/errors.hpp"
#include "codex_sync/first_line_change.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

class ThreadHistoryIndex;

struct FirstLine {
    off_t end = 0;        // just past its line break, or the file's end
    bool broken = false;  // it ends in a line break
};

// The backup's copy of a session file, open, when it is itself a regular file.
struct OpenCopy {
    util::OpenFile fd;
    off_t size = 0;
    FirstLine head;
};

// What a restored file is made of: the copy up to `copy_end`, then the live file from `live_from`.
struct RestPlan {
    off_t copy_end = 0;
    bool copy_ends_broken = false;
    off_t live_from = 0;
};

// Whether bytes `from` to `to` of the file hold a "\r", and whether they end in a line break.
struct RestShape {
    bool carriage_return = false;
    bool ends_broken = true;
};
RestShape rest_shape(int fd, off_t from, off_t to);

// A file that comes back whole gets the copy's first line back after the sync to `synced_provider`
// gave it another: the offsets the sync moved with its later lines move back, when they are still
// where the sync put them. Nothing when the sync left the line or the index as they were. A change
// it answers has its journal line written: the caller shift()s or cancel()s it.
base::Result<std::optional<FirstLineChange>> prepare_whole_index_shift(ThreadHistoryIndex* index,
                                                                       const OpenCopy& copy,
                                                                       const std::filesystem::path& target,
                                                                       std::string_view synced_provider);

// Whether Codex has indexed the last line a sync ended for it, as a whole line: taking its line
// break off again would leave the index pointing past the file's end, so the restore keeps it.
base::Result<bool> ended_line_indexed(ThreadHistoryIndex* index, const OpenCopy& copy,
                                      const std::filesystem::path& target, const RestPlan& plan,
                                      const FirstLine& live_head, off_t live_size);

// Where the later lines begin before and after the copy's first line takes the place of the live
// file's (`live`, open), when they keep their bytes: as the live file holds them when the index has
// its offsets on its lines; as the sync to `synced_provider` left them when the user edited the
// first line by hand since and the index still has them where the sync put them; nothing when
// Codex's turn index has nothing to move, or offsets on neither. A change it answers has its
// journal line written: the caller shift()s or cancel()s it.
base::Result<std::optional<FirstLineChange>> prepare_index_shift(ThreadHistoryIndex* index,
                                                                 const OpenCopy& copy,
                                                                 const std::filesystem::path& target,
                                                                 const RestPlan& plan, int live,
                                                                 const FirstLine& live_head, off_t live_size,
                                                                 std::string_view synced_provider);

}  // namespace varnel::codex_sync
