#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnel::bridge {

// Messages event-stream frames: "event: <name>\ndata: <compact JSON, keys in ascending byte
// order>\n\n". The frames sent for every delta are written directly rather than through a JSON
// value; they come out byte for byte as write_sse_frame would write them.

inline constexpr std::string_view keepalive_comment = ": keepalive\n\n";

std::string write_sse_frame(std::string_view event_name, const nlohmann::json& data);

// The "error" frame that ends a stream.
std::string sse_error_event(const std::string& message);

enum class DeltaKind {
    text,        // {"text": ..., "type": "text_delta"}
    input_json,  // {"partial_json": ..., "type": "input_json_delta"}
    signature,   // {"signature": ..., "type": "signature_delta"}
};

// `value` must be valid UTF-8 (it always comes from parsed JSON).
std::string content_block_delta_frame(std::uint64_t index, DeltaKind kind, std::string_view value);
std::string content_block_stop_frame(std::uint64_t index);
std::string text_block_start_frame(std::uint64_t index);
std::string thinking_block_start_frame(std::uint64_t index);
std::string tool_use_block_start_frame(std::uint64_t index, std::string_view call_id, std::string_view name);

}  // namespace varnel::bridge
