#pragma once

// A look at a place that reaches its file system: a link on the way followed to its end, as a read
// or a write would follow it, and the file system itself asked rather than the kernel's cached
// attributes, so a mount that stopped answering is found even while its cache still answers. The
// look runs on a worker that is left behind when its bound comes (answering_file_system.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/answering_file_system.hpp"

namespace varnel::platform {

// Each of `places` looked at in turn from one worker: the place the look was at when `bound` came,
// none when every one answered. A place that does not exist answers; the whole wait is one bound.
std::optional<std::filesystem::path> first_place_not_reached(
    const std::vector<std::filesystem::path>& places,
    std::chrono::milliseconds bound = file_system_answer_bound);

}  // namespace varnel::platform
