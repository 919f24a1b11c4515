#pragma once

#include <cstdint>
#include <optional>

#include "keys/directory_records.hpp"

namespace varnel::clients {

// The profile is read whole; a larger file is not a profile this program keeps.
inline constexpr std::uintmax_t max_managed_profile_bytes = 1048576;

// The models of the program's own Claude Desktop profile: the four family slots from its
// `inferenceModels` entries (1M slots empty, `oneMillionContext` false), or else its older
// `models` object read as a slot set. A slot the profile does not set stays empty. Never fails:
// none when the profile is missing, unreadable, too large, not JSON, not an object, holds neither
// member, or its `models` cannot be read as a slot set, and when its folder or the file does not
// answer within platform::file_system_answer_bound.
std::optional<keys::ClaudeDesktopModels> read_managed_profile_models();

}  // namespace varnel::clients
