#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "local_bridge/delta_event.hpp"
#include "local_bridge/frames.hpp"
#include "local_bridge/signature.hpp"

namespace varnel::bridge {

// One content block of the Messages stream.
struct BlockState {
    std::string accumulated;  // text received by deltas; released once the block is closed
    std::uint64_t block_index = 0;
    bool is_tool = false;
    bool is_thinking = false;
    bool signature_sent = false;
    bool closed = false;
};

inline constexpr std::size_t max_stream_block_bytes = 4'194'304;

// Turns Responses events, one at a time, into Messages event-stream frames, checking the stream as
// it goes. One per stream; not shared. After a failure or completion it accepts nothing more.
class StreamConverter {
public:
    struct OpenBlock {
        std::uint64_t output_index;
        std::uint64_t content_index;
        std::uint64_t block_index;
    };

    StreamConverter(std::string client_model, std::optional<ThinkingSignatureContext> signature_context);

    // The frames to send for one upstream event, or the message that ends the stream. On failure
    // none of this call's frames may be sent.
    base::Result<std::vector<std::string>> convert_responses_event(const nlohmann::json& event);
    // The same for a delta read without building a JSON value; the frames replace `frames`.
    base::Status convert_delta_event(const DeltaEvent& event, FrameBatch& frames);

    bool started() const { return started_; }
    bool completed() const { return completed_; }
    bool has_tool_use() const { return has_tool_use_; }
    std::vector<OpenBlock> open_block_indices() const;

private:
    using BlockKey = std::pair<std::uint64_t, std::uint64_t>;
    using Frames = FrameBatch;

    base::Status dispatch(const nlohmann::json& event, Frames& frames);
    base::Status open_content_block(std::uint64_t output_index, std::uint64_t content_index,
                                    const nlohmann::json* item, Frames& frames);
    base::Status append_block_delta(std::uint64_t output_index, std::uint64_t content_index,
                                    std::string_view delta, Frames& frames);
    base::Status close_content_block(std::uint64_t output_index, std::uint64_t content_index,
                                     const std::string* final_text, Frames& frames);
    base::Status emit_thinking_block(std::uint64_t output_index, const nlohmann::json& item, bool close,
                                     Frames& frames);
    base::Status complete(const nlohmann::json& response, Frames& frames);
    BlockState& insert_block(const BlockKey& key);

    std::string client_model_;
    std::map<BlockKey, BlockState> blocks_;
    std::vector<BlockKey> creation_order_;  // block index -> key
    bool started_ = false;
    bool completed_ = false;
    bool has_tool_use_ = false;
    std::optional<ThinkingSignatureContext> signature_context_;
};

StreamConverter new_stream_converter(std::string client_model,
                                     std::optional<ThinkingSignatureContext> signature_context);

}  // namespace varnel::bridge
