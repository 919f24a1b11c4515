#pragma once

// Counting running processes by name, as /proc lists them.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace varnel::platform {

// The processes whose command name (/proc/<pid>/comm) equals `name`; `proc_root` is "/proc" except
// in tests. Processes that end while being counted, or cannot be read, do not count.
std::size_t count_processes_named(std::string_view name, const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::platform
