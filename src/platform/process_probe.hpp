#pragma once

// Whether a process runs, as /proc lists it.

#include <cstdint>

namespace varnel::platform {

// True when /proc lists a process with that id; false for ids below 1.
bool is_process_running(std::int64_t pid);

}  // namespace varnel::platform
