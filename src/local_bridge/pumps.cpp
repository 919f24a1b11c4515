#include "local_bridge/pumps.hpp"

#include "local_bridge/frames.hpp"
#include "local_bridge/stream_translator.hpp"

namespace varnel::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using ReadKind = UpstreamResponse::ReadKind;

constexpr const char* stream_too_large = "上游流超过本地限制。";
constexpr const char* stream_broken = "上游流连接中断；请核对调用记录后手动重试。";

// What follows a completed stream ("[DONE]", the body's end) usually arrives at once; reading it
// lets the relay connection serve the next request instead of being dropped half read. The client
// already has every event; only the end of its answer waits, at most this long.
constexpr std::chrono::milliseconds rest_wait{20};
constexpr std::size_t rest_limit = 65'536;

void read_rest_briefly(UpstreamResponse& upstream) {
    const Clock::time_point until = Clock::now() + rest_wait;
    std::size_t read_bytes = 0;
    while (read_bytes <= rest_limit) {
        UpstreamResponse::Read read = upstream.read(until);
        if (read.kind != ReadKind::chunk) return;
        read_bytes += read.data.size();
    }
}

}  // namespace

std::optional<std::string> collect_upstream_body(UpstreamResponse& upstream, StreamChannel* channel) {
    static const std::vector<int> nothing;
    std::string body;
    while (true) {
        UpstreamResponse::Read read = upstream.read(std::nullopt, channel ? channel->watch_fds() : nothing);
        switch (read.kind) {
            case ReadKind::chunk:
                if (read.data.size() > max_upstream_body_bytes - body.size()) return std::nullopt;
                body += read.data;
                break;
            case ReadKind::end:
                return body;
            case ReadKind::waited:
                break;
            case ReadKind::watched:
                if (channel != nullptr && channel->receiver_gone()) return std::nullopt;
                break;
            case ReadKind::error:
            case ReadKind::cancelled:
                return std::nullopt;
        }
    }
}

void pump_passthrough_stream(UpstreamResponse& upstream, StreamChannel& channel) {
    std::uint64_t received = 0;
    while (true) {
        // Watching the client lets a stalled relay transfer end as soon as the client leaves.
        UpstreamResponse::Read read = upstream.read(std::nullopt, channel.watch_fds());
        switch (read.kind) {
            case ReadKind::chunk:
                received += read.data.size();
                if (received > max_upstream_stream_bytes) {
                    channel.send(sse_error_event(stream_too_large));
                    channel.flush();
                    return;
                }
                if (!channel.send(read.data) || !channel.flush()) return;
                break;
            case ReadKind::error:
                channel.send(sse_error_event(stream_broken));
                channel.flush();
                return;
            case ReadKind::waited:
                break;
            case ReadKind::watched:
                if (channel.receiver_gone()) return;
                break;
            case ReadKind::end:
            case ReadKind::cancelled:
                return;
        }
    }
}

void pump_responses_stream(UpstreamResponse& upstream, StreamChannel& channel, std::string client_model,
                           ThinkingSignatureContext context, std::chrono::milliseconds keepalive_period) {
    std::optional<std::string> content_type = upstream.header("content-type");
    if (is_json_content_type(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt)) {
        std::optional<std::string> body = collect_upstream_body(upstream, &channel);
        if (channel.receiver_gone()) return;
        for (std::string& frame :
             json_answer_frames(body ? &*body : nullptr, std::move(client_model), context)) {
            if (!channel.send(frame)) return;
        }
        channel.flush();
        return;
    }

    ResponsesStreamTranslator translator(std::move(client_model), std::move(context));
    const FrameSender send = [&channel](std::string_view frame) { return channel.send(frame); };
    // Each piece libcurl hands over is converted as it arrives; what one upstream read converted
    // leaves in one write when the read ends (or sooner, once the queue is large).
    StreamProgress progress = StreamProgress::more;
    const UpstreamResponse::PieceConsumer convert = [&](std::string_view piece) {
        if (progress == StreamProgress::more) progress = translator.on_chunk(piece, send);
    };
    // The first comment is due one period after the start; late ticks are caught up, not skipped.
    Clock::time_point next_tick = Clock::now() + keepalive_period;
    while (true) {
        if (channel.receiver_gone()) return;
        if (Clock::now() >= next_tick) {
            if (!channel.send(keepalive_comment) || !channel.flush()) return;
            next_tick += keepalive_period;
            continue;
        }
        UpstreamResponse::Read read = upstream.read_through(next_tick, channel.watch_fds(), convert);
        switch (read.kind) {
            case ReadKind::chunk:
                if (progress == StreamProgress::finished) {
                    channel.flush();
                    if (translator.completed()) read_rest_briefly(upstream);
                    return;
                }
                if (!channel.flush()) return;
                break;
            case ReadKind::end:
                translator.on_end(send);
                channel.flush();
                return;
            case ReadKind::error:
                translator.on_read_error(send);
                channel.flush();
                return;
            case ReadKind::waited:
            case ReadKind::watched:  // the loop's first check tells whether the client left
                break;
            case ReadKind::cancelled:
                return;
        }
    }
}

}  // namespace varnel::bridge
