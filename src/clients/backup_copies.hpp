#pragma once

// Copies of a backup too large to be read into memory, and databases, are put back without being
// read whole: the read limit is for what is read into memory, never a reason to leave a file out
// of a backup or its restore.

#include <filesystem>
#include <optional>

#include "base/errors.hpp"

namespace varnel::clients {

// A copy over max_client_file_bytes that is itself a regular file (not through a link). A .toml
// copy never counts: it is read whole, to be checked as UTF-8, and refused when too large.
bool is_streamed_backup_copy(const std::filesystem::path& copy, const std::filesystem::path& target);

// Puts `copy` back over `target` without reading it into memory. A `database` that is there as a
// regular file is written through SQLite's backup API, so it is one consistent state under
// SQLite's own locks; anything else (no database there, or a side SQLite cannot read as one) is
// replaced by a streamed copy, whole or not at all. Only a regular file or nothing is replaced;
// anything else there is refused naming the target. The file ends with `mode`; without one, an
// existing file keeps its mode and a new one gets 0600.
base::Status put_back_streamed(const std::filesystem::path& copy, const std::filesystem::path& target,
                               std::optional<unsigned> mode, bool database);

}  // namespace varnel::clients
