#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::bridge {

// Messages event-stream frames: "event: <name>\ndata: <compact JSON, keys in ascending byte
// order>\n\n". The frames sent for every delta are written directly rather than through a JSON
// value; they come out byte for byte as write_sse_frame would write them.

inline constexpr std::string_view keepalive_comment = ": keepalive\n\n";

// The frames converted from one event, in order. Their buffers are kept from one event to the
// next, so a stream of deltas allocates nothing once it runs.
class FrameBatch {
public:
    void clear() { count_ = 0; }
    // An empty buffer at the end of the batch, for a frame written in place.
    std::string& add() {
        if (count_ == buffers_.size()) buffers_.emplace_back();
        std::string& frame = buffers_[count_++];
        frame.clear();
        return frame;
    }
    void add(std::string_view frame) { add().append(frame); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const std::string& operator[](std::size_t index) const { return buffers_[index]; }
    std::vector<std::string> to_vector() const {
        return std::vector<std::string>(buffers_.begin(),
                                        buffers_.begin() + static_cast<std::ptrdiff_t>(count_));
    }

private:
    std::vector<std::string> buffers_;
    std::size_t count_ = 0;
};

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
// The same frame appended to `out`, for buffers kept from one frame to the next.
void append_content_block_delta_frame(std::string& out, std::uint64_t index, DeltaKind kind,
                                      std::string_view value);
std::string content_block_stop_frame(std::uint64_t index);
std::string text_block_start_frame(std::uint64_t index);
std::string thinking_block_start_frame(std::uint64_t index);
std::string tool_use_block_start_frame(std::uint64_t index, std::string_view call_id, std::string_view name);

}  // namespace varnel::bridge
