#include "local_bridge/frames.hpp"

#include <charconv>

#include "local_bridge/json_text.hpp"
#include "util/json_dump.hpp"

namespace varnel::bridge {

namespace {

void append_frame_head(std::string& out, std::string_view event_name) {
    out.append("event: ").append(event_name).append("\ndata: ");
}

std::string block_start_frame(std::uint64_t index, std::string_view content_block) {
    std::string out;
    out.reserve(100 + content_block.size());
    append_frame_head(out, "content_block_start");
    out.append("{\"content_block\":").append(content_block);
    out.append(",\"index\":").append(std::to_string(index));
    out.append(",\"type\":\"content_block_start\"}\n\n");
    return out;
}

// Without the temporary string std::to_string makes.
void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

}  // namespace

std::string write_sse_frame(std::string_view event_name, const nlohmann::json& data) {
    std::string out;
    append_frame_head(out, event_name);
    // Every text in these values comes from parsed JSON, so nothing is ever replaced.
    out.append(util::dump_json_lossy(data));
    out.append("\n\n");
    return out;
}

std::string sse_error_event(const std::string& message) {
    return write_sse_frame("error",
                           {{"error", {{"message", message}, {"type", "api_error"}}}, {"type", "error"}});
}

void append_content_block_delta_frame(std::string& out, std::uint64_t index, DeltaKind kind,
                                      std::string_view value) {
    out.reserve(out.size() + value.size() + value.size() / 8 + 110);
    append_frame_head(out, "content_block_delta");
    switch (kind) {
        case DeltaKind::text:
            out.append("{\"delta\":{\"text\":");
            append_json_string(out, value);
            out.append(",\"type\":\"text_delta\"}");
            break;
        case DeltaKind::input_json:
            out.append("{\"delta\":{\"partial_json\":");
            append_json_string(out, value);
            out.append(",\"type\":\"input_json_delta\"}");
            break;
        case DeltaKind::signature:
            out.append("{\"delta\":{\"signature\":");
            append_json_string(out, value);
            out.append(",\"type\":\"signature_delta\"}");
            break;
    }
    out.append(",\"index\":");
    append_decimal(out, index);
    out.append(",\"type\":\"content_block_delta\"}\n\n");
}

std::string content_block_delta_frame(std::uint64_t index, DeltaKind kind, std::string_view value) {
    std::string out;
    append_content_block_delta_frame(out, index, kind, value);
    return out;
}

std::string content_block_stop_frame(std::uint64_t index) {
    std::string out;
    append_frame_head(out, "content_block_stop");
    out.append("{\"index\":").append(std::to_string(index)).append(",\"type\":\"content_block_stop\"}\n\n");
    return out;
}

std::string text_block_start_frame(std::uint64_t index) {
    return block_start_frame(index, "{\"text\":\"\",\"type\":\"text\"}");
}

std::string thinking_block_start_frame(std::uint64_t index) {
    return block_start_frame(index, "{\"thinking\":\"\",\"type\":\"thinking\"}");
}

std::string tool_use_block_start_frame(std::uint64_t index, std::string_view call_id, std::string_view name) {
    std::string block = "{\"id\":";
    append_json_string(block, call_id);
    block.append(",\"input\":{},\"name\":");
    append_json_string(block, name);
    block.append(",\"type\":\"tool_use\"}");
    return block_start_frame(index, block);
}

}  // namespace varnel::bridge
