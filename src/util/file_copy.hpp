#pragma once

// Copies of files whatever their size: copied by the kernel where it can, else read and written a
// piece at a time, never held whole in memory (the read limits are for what is read into memory).
// Like every read of ours, the source is opened without blocking and taken only when it is a
// regular file.

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"

namespace varnel::util {

// Whether a link at the source is followed (another program's file, which a dotfile manager may
// link into place) or refused (a copy in one of our backups, which never holds a link).
enum class SourceLinks { follow, refuse };

// Whether a copy is on the disk when its copy returns, or only once its writer has made the whole
// set of copies durable at once (make_copies_durable): thousands of copies flushed one by one
// take many times as long as one flush of them all.
enum class CopyDurability { flushed, deferred };

// Writes a copy of the regular file `source` as the new file `copy` (none may be there yet) with
// exactly `mode`. Anything at the source but a regular file is refused naming it ("~/… is not a
// regular file"); a failure of the copy names the file that failed ("No space left on device:
// ~/…", "File too large: ~/…") and leaves nothing of the copy.
base::Status copy_file_to_new(const std::filesystem::path& source, const std::filesystem::path& copy,
                              mode_t mode, SourceLinks links,
                              CopyDurability durability = CopyDurability::flushed);

// A set of copies written with CopyDurability::deferred, put on the disk together. Begun before
// the first copy: the file system's flush then also reports a copy that the kernel failed to
// write out on its own before that flush.
class DeferredCopies {
public:
    // For copies in `folder` and in folders below it, on the same file system. Failures name it.
    static base::Result<DeferredCopies> begin(const std::filesystem::path& folder);

    // Puts every copy made since begin() on the disk (one flush of the file system), then the
    // entries of `folders` (the folder of begin() and those made in it). Failures name the
    // folder ("Input/output error: ~/...").
    base::Status make_durable(const std::vector<std::filesystem::path>& folders) const;

private:
    DeferredCopies(std::filesystem::path folder, OpenFile handle)
        : folder_(std::move(folder)), handle_(std::move(handle)) {}

    std::filesystem::path folder_;
    OpenFile handle_;
};

// Writes a copy of a file one of our backups holds as the new file `copy`, never through a link at
// the source, with the source's mode less what lets others write.
base::Status copy_from_own_backup(const std::filesystem::path& source, const std::filesystem::path& copy);

// Replaces `target` with a copy of the regular file `source`, whole or not at all: the copy is
// written beside the file the target's links name and renamed over it, as util::atomic_write
// does. Only a regular file or nothing is replaced: a folder, FIFO, device or socket there, or a
// link to no file, is refused naming the target, and nothing is written. The file ends with
// `mode`; without one, an existing file keeps its mode and a new one gets 0600.
base::Status replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                               std::optional<mode_t> mode, SourceLinks links);

}  // namespace varnel::util
