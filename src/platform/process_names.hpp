#pragma once

// Counting running processes by name, as /proc lists them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::platform {

// The processes whose command name (/proc/<pid>/comm) equals `name`; `proc_root` is "/proc" except
// in tests. Processes that end while being counted, or cannot be read, do not count.
// A process's command name: the first line of its comm file (`process_folder` / "comm"), or none
// when it cannot be read (the process ended, or the folder is not one).
std::optional<std::string> process_command_name(const std::filesystem::path& process_folder);

std::size_t count_processes_named(std::string_view name, const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::platform
