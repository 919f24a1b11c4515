#pragma once

// Counting running processes by name, and what a process's stat file says, as /proc lists them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::platform {

// The processes whose command name (/proc/<pid>/comm) equals `name`; `proc_root` is "/proc" except
// in tests. Processes that end while being counted, or cannot be read, do not count.
// A process's command name: the first line of its comm file (`process_folder` / "comm"), or none
// when it cannot be read (the process ended, or the folder is not one).
std::optional<std::string> process_command_name(const std::filesystem::path& process_folder);

std::size_t count_processes_named(std::string_view name, const std::filesystem::path& proc_root = "/proc");

// The fields of a process's or thread's stat file (`stat`, "/proc/<pid>/stat" say) after its
// command name, the state first; none when it cannot be read. The name may hold spaces and
// parentheses: the fields start after the last ')'.
std::vector<std::string> process_state_fields(const std::filesystem::path& stat);

}  // namespace varnel::platform
