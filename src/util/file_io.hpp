#pragma once

// Small file helpers with the program's own rules: folders it creates for itself are private
// (0700), and files are read only when regular, never blocking, and under a size limit.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errors.hpp"

namespace varnel::util {

// The path as a message shows it to the user: the home folder ($HOME, when absolute) as "~".
std::string shown_path(const std::filesystem::path& path);

// command_error_from_io of a failure on one file, told with the file: "{system text}: {shown path}"
// ("Permission denied: ~/.codex/config.toml"). The code stays toolOperationFailed.
base::CommandError command_error_naming(const std::error_code& error, const std::filesystem::path& path);

// What is wrong with a file that is there but is no regular file, `mode` as stat (or lstat) gives
// it: "~/... is a folder, not a file", "~/... is a link, not a file" or "~/... is not a regular
// file" (toolOperationFailed).
base::CommandError not_regular_file_error(const std::filesystem::path& path, mode_t mode);

// Creates the folder and its missing parents, each new one with mode 0700 (the umask cannot widen
// or narrow it); folders that already exist are left as they are. Failures: command_error_from_io,
// also when the path exists and is not a folder.
base::Status create_private_dir(const std::filesystem::path& dir);

// The most of one file any reader takes into memory unless its caller gives another limit: a
// record of the program's own or another program's configuration (the backup limit too).
inline constexpr std::uintmax_t max_record_bytes = 16 * 1024 * 1024;
inline constexpr std::uintmax_t max_client_file_bytes = max_record_bytes;

// Every read of a whole file goes through one reader. A home can hold a FIFO, a folder or a link
// into /dev where a file should be: the file is opened without blocking and through links, only a
// regular file of at most `max_bytes` is read, and every failure names the file (home as "~"):
// "~/.codex/config.toml is not a regular file", "... is a folder, not a file",
// "... is larger than 16 MiB", "Permission denied: ~/...", "No such file or directory: ~/...".
// All are toolOperationFailed.
base::Result<std::string> read_file(const std::filesystem::path& path,
                                    std::uintmax_t max_bytes = max_record_bytes);

// The same, with nullopt when there is no file at the path (nor at a link's end, nor a folder on
// the way to it).
base::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path,
                                                            std::uintmax_t max_bytes = max_record_bytes);

// As read_file, but a file larger than `max_bytes` gives nullopt rather than an error, for a
// caller with words of its own for it (nothing is read beyond the limit, and a file that grows
// while being read counts as larger).
base::Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes);

// Another program's file (a client's configuration, a file a restore or the recovery reads):
// read_file and read_optional_file with max_client_file_bytes.
base::Result<std::string> read_client_file(const std::filesystem::path& path);
base::Result<std::optional<std::string>> read_optional_client_file(const std::filesystem::path& path);

// Whether something that is not a regular file (links followed) is at the path: a FIFO, a
// device, a socket, a folder. Only looked at, never opened.
bool holds_other_than_file(const std::filesystem::path& path);

// Moves the node at the path (a link itself, not what it names) to "{path}.{why}-{UTC time}" in
// the same folder, for the user to look at; the new path. Failures name the path.
base::Result<std::filesystem::path> set_file_aside(const std::filesystem::path& path, std::string_view why);

// When something that is not a regular file is at the path of one of the program's own records,
// moves it aside as "{record}.unreadable-{time}" with a warning on the standard error, so that the
// program never waits on it and a fresh record can take its place. Failures name the path.
base::Status set_aside_unless_file(const std::filesystem::path& path);

// One of the program's own records: its text, or nullopt when there is none. A record that is not
// a regular file is set aside as "{record}.unreadable-{time}" with a warning on the standard
// error, and counts as none, so the program starts with a fresh record and never waits on it.
base::Result<std::optional<std::string>> read_own_record(const std::filesystem::path& path,
                                                         std::uintmax_t max_bytes = max_record_bytes);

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
