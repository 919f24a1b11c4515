#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_bridge/frames.hpp"
#include "local_bridge/signature.hpp"
#include "local_bridge/sse.hpp"
#include "local_bridge/stream.hpp"

namespace varnel::bridge {

// The pure half of the Responses stream pump: upstream body bytes in, client messages out. The
// pump does the I/O (reading, the channel, keep-alive comments) around it.

inline constexpr std::uint64_t max_upstream_stream_bytes = 67'108'864;

// Sends one message to the local client (copied before the call returns); false once the client
// has gone.
using FrameSender = std::function<bool(std::string_view)>;

enum class StreamProgress {
    more,      // keep reading the upstream body
    finished,  // end the stream now: completed, an error frame was sent, or the client has gone
};

// True when the upstream answer is a whole JSON body rather than an event stream: the header is
// present, holds only tabs and visible ASCII, and contains "application/json".
bool is_json_content_type(const std::optional<std::string_view>& content_type);

class ResponsesStreamTranslator {
public:
    ResponsesStreamTranslator(std::string client_model,
                              std::optional<ThinkingSignatureContext> signature_context);

    // One chunk of the upstream event stream, as read.
    StreamProgress on_chunk(std::string_view chunk, const FrameSender& send);
    // The upstream body ended, or reading it failed; the stream ends in both cases.
    void on_end(const FrameSender& send);
    void on_read_error(const FrameSender& send);

    bool completed() const { return converter_.completed(); }

private:
    StreamProgress fail(const std::string& message, const FrameSender& send);
    StreamProgress convert_event(std::string_view text, const FrameSender& send);

    StreamConverter converter_;
    DeltaEventReader deltas_;
    FrameBatch frames_;
    SseEventReader reader_;
    SseEventBatch events_;
    std::uint64_t received_ = 0;
    bool finished_ = false;
};

// The messages for an upstream answer that came as one JSON body (`body` null when it could not
// be read whole): the full converted stream, or one error frame.
std::vector<std::string> json_answer_frames(const std::string* body, std::string client_model,
                                            std::optional<ThinkingSignatureContext> signature_context);

}  // namespace varnel::bridge
