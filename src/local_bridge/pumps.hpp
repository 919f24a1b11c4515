#pragma once

// The stream pumps: each reads one upstream answer and feeds the client channel of a streamed
// answer. They report only through the channel: at most one error event, then the end.

#include <chrono>
#include <optional>
#include <string>

#include "local_bridge/channel.hpp"
#include "local_bridge/signature.hpp"
#include "local_bridge/upstream_client.hpp"

namespace varnel::bridge {

inline constexpr std::size_t max_upstream_body_bytes = 33'554'432;

// The whole body, or none on a read error, a time-out, more than 32 MiB, or cancellation; with a
// channel, also none as soon as its client has gone.
std::optional<std::string> collect_upstream_body(UpstreamResponse& upstream,
                                                 StreamChannel* channel = nullptr);

// Copies a Messages event stream unchanged, within the 64 MiB limit.
void pump_passthrough_stream(UpstreamResponse& upstream, StreamChannel& channel);

// Converts a Responses event stream (or one JSON answer) into a Messages event stream, with a
// keep-alive comment every `keepalive_period` while it waits.
void pump_responses_stream(UpstreamResponse& upstream, StreamChannel& channel, std::string client_model,
                           ThinkingSignatureContext context, std::chrono::milliseconds keepalive_period);

}  // namespace varnel::bridge
