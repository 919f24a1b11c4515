#pragma once

// Small file helpers with the program's own rules: folders it creates for itself are private
// (0700), and files are read under a size limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/errors.hpp"

namespace varnel::util {

// The path as a message shows it to the user: the home folder ($HOME, when absolute) as "~".
std::string shown_path(const std::filesystem::path& path);

// command_error_from_io of a failure on one file, told with the file: "{system text}: {shown path}"
// ("Permission denied: ~/.codex/config.toml"). The code stays toolOperationFailed.
base::CommandError command_error_naming(const std::error_code& error, const std::filesystem::path& path);

// Creates the folder and its missing parents, each new one with mode 0700 (the umask cannot widen
// or narrow it); folders that already exist are left as they are. Failures: command_error_from_io,
// also when the path exists and is not a folder.
base::Status create_private_dir(const std::filesystem::path& dir);

// The whole file when it holds at most `max_bytes` bytes; nullopt when it is larger (nothing is
// read beyond the limit, and a file that grows while being read counts as larger).
// Failures (missing file, no access, a folder): command_error_from_io.
base::Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes);

// The whole file, without a limit. Failures: command_error_from_io.
base::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace varnel::util
