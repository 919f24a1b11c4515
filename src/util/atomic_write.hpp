#pragma once

// Whole-file replacement that never leaves a half-written target: a temporary file created with
// O_EXCL next to the target is written and flushed to disk, renamed over the target, and the
// folder is flushed. The temporary file is removed on every failure.

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "base/errors.hpp"

namespace varnel::util {

// Writes `content` as the whole new content of `path`. The folder must exist. An existing
// target keeps its permission bits; a new file gets `new_file_mode` (0600 unless given).
// Failures: command_error_from_io ("toolOperationFailed").
base::Status atomic_write(const std::filesystem::path& path, std::string_view content,
                          mode_t new_file_mode = 0600);

}  // namespace varnel::util
