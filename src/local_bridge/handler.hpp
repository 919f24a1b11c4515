#pragma once

// One request on the route pattern "/r/{route_id}/v1/{*endpoint}", answered from start to end:
// the direct-access guard, the local token, the three endpoints, pass-through to the relay's
// Messages endpoint or conversion to its Responses endpoint, and streamed answers.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local_bridge/channel.hpp"
#include "local_bridge/server_state.hpp"
#include "local_bridge/upstream_client.hpp"

namespace varnel::bridge {

inline constexpr std::size_t max_request_body_bytes = 33'554'432;

struct BodyRead {
    enum class Outcome { ok, too_long, failed, deadline_passed };
    Outcome outcome = Outcome::ok;
    std::string bytes;
};

// Reads the whole request body, at most `limit` bytes, before `deadline`.
using BodyReader = std::function<BodyRead(std::size_t limit, std::chrono::steady_clock::time_point deadline)>;

// Writes the head of a streamed answer to the client at once. The handler calls it from within the
// relay transfer, the moment the relay's success status is known, so the client's first byte does
// not wait for the first read of the relay's body; the answer it then returns is that stream.
using StreamHeadWriter =
    std::function<void(int status, const HeaderList& headers, std::string_view content_type)>;

struct BridgeRequest {
    std::string method;
    std::string route_id;
    std::string endpoint;
    HeaderList headers;  // as received, in order
    BodyReader read_body;
    StreamHeadWriter start_stream;  // may be empty: the head then leaves with the answer
};

// A streamed answer's body: the pump, run by the thread that writes the body once the answer's
// head is out. It holds the relay's answer and the request's permit until it returns.
using StreamPump = std::function<void(StreamChannel& channel)>;

struct BridgeAnswer {
    int status = 200;
    std::string content_type;
    HeaderList headers;  // besides the content type
    std::string body;
    // A streamed answer: the body is what this pump sends, written as it comes.
    StreamPump stream;
};

BridgeAnswer handle_bridge_request(const BridgeServerState& server, const BridgeRequest& request);

// {"error":{"message":...,"type":...},"type":"error"}, the type following from the status.
BridgeAnswer bridge_error_response(int status, const std::string& message);

}  // namespace varnel::bridge
