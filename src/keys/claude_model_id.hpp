#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::keys {

// A Claude model id read by its strict grammar: claude-<family>-<1 to 3 numbers>[-<yyyymmdd>].
struct ClaudeModelId {
    std::string family;
    std::array<std::uint32_t, 3> version{};
    std::uint32_t date = 0;  // yyyymmdd, 0 when the id carries no date
};

std::optional<ClaudeModelId> parse_claude_model_id(std::string_view id);

// The newest id of the reference's family among the candidates, by version and then date;
// the reference wins ties and is returned as it is when it does not parse.
std::string pick_newest_family_model(const std::string& reference,
                                     const std::vector<std::string>& candidates);

}  // namespace varnel::keys
