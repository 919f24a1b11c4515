#pragma once

// Copies of files whatever their size: read and written a piece at a time, never held whole in
// memory (the read limits are for what is read into memory). Like every read of ours, the source
// is opened without blocking and taken only when it is a regular file.

#include <sys/types.h>
#include <filesystem>
#include <optional>

#include "base/errors.hpp"
#include "util/file_io.hpp"

namespace varnel::util {

// Whether a link at the source is followed (another program's file, which a dotfile manager may
// link into place) or refused (a copy in one of our backups, which never holds a link).
enum class SourceLinks { follow, refuse };

// Writes a copy of the regular file `source` as the new file `copy` (none may be there yet) with
// exactly `mode`, flushed to the disk. Anything at the source but a regular file is refused
// naming it ("~/… is not a regular file"); a failure of the copy ("No space left on device: ~/…")
// names the copy and leaves nothing of it.
base::Status copy_file_to_new(const std::filesystem::path& source, const std::filesystem::path& copy,
                              mode_t mode, SourceLinks links);

// Replaces `target` with a copy of the regular file `source`, whole or not at all: the copy is
// written beside the file the target's links name and renamed over it, as util::atomic_write
// does. Only a regular file or nothing is replaced: a folder, FIFO, device or socket there, or a
// link to no file, is refused naming the target, and nothing is written. The file ends with
// `mode`; without one, an existing file keeps its mode and a new one gets 0600.
base::Status replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                               std::optional<mode_t> mode, SourceLinks links);

}  // namespace varnel::util
