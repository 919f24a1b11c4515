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

// The most of another program's file any reader takes (the backup limit).
inline constexpr std::uintmax_t max_client_file_bytes = 16 * 1024 * 1024;

// Another program's file (a client's configuration, a file a restore or the recovery reads). A
// home can hold a FIFO, a folder or a link into /dev where the file should be: the file is opened
// without blocking and through links, and only a regular file of at most max_client_file_bytes is
// read. Every failure names the file: "~/.codex/config.toml is not a regular file",
// "... is a folder, not a file", "... is larger than 16 MiB", "Permission denied: ~/...".
base::Result<std::string> read_client_file(const std::filesystem::path& path);

// The same, with nullopt when there is no file at the path (nor a link's end).
base::Result<std::optional<std::string>> read_optional_client_file(const std::filesystem::path& path);

// A copy the program made in a folder of its own (a backup's copy). The program never writes a
// link there, so a copy is read only when it is itself a regular file (never through a link) of
// at most `max_bytes`, opened without blocking. Nullopt when nothing is there, or only a link
// that names no file. Failures name the copy: "... is a link, not a file" and read_client_file's.
base::Result<std::optional<std::string>> read_own_copy(const std::filesystem::path& path,
                                                       std::uintmax_t max_bytes = max_client_file_bytes);

// For another program's file that is opened by a library rather than read whole (a database):
// false when nothing is at the path (nor a link's end), true for a regular file, else the error
// read_client_file gives for what is there. Nothing is opened, so nothing can block.
base::Result<bool> has_regular_client_file(const std::filesystem::path& path);

}  // namespace varnel::util
