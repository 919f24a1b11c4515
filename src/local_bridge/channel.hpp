#pragma once

// The client's end of a streamed answer, as a stream pump sees it. The pump runs on a
// thread of the loopback server and queues the messages converted from one upstream read; flush()
// then writes them to the client in one write, so an event leaves no later than the end of the read
// that completed it and a stream of small events costs one system call per read, not per event.
// The connection's socket buffer is the only queue beyond that: a client that reads slowly holds
// the pump (and through it the relay transfer) back at once, and nothing piles up in the bridge.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::bridge {

// Queued messages beyond this are written out at once, whatever the pump is doing: a large upstream
// read then leaves in a few writes of a size that stays in the cache, instead of one huge buffer.
inline constexpr std::size_t max_queued_client_bytes = 262'144;

class StreamChannel {
public:
    // Writes bytes to the client, waiting while its socket is full; false when the client is gone.
    using Writer = std::function<bool(std::string_view)>;

    // `client_fd` is the connection's socket, `stop_fd` readable once the server stops; either may
    // be -1 (not watched).
    StreamChannel(Writer writer, int client_fd, int stop_fd);
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    // Queues a message for the next flush; false once the client is gone.
    bool send(std::string_view message);
    // Writes what is queued in one write, waiting while the client's socket is full; false once
    // the client is gone.
    bool flush();
    // The client closed its side, a write failed, or the server stops.
    bool receiver_gone();
    // Descriptors a pump waits on beside its upstream: one turns readable when the client closes
    // or the server stops; receiver_gone() then says which.
    const std::vector<int>& watch_fds() const { return watch_; }

private:
    Writer writer_;
    int client_fd_;
    int stop_fd_;
    std::vector<int> watch_;
    std::string queued_;
    bool gone_ = false;
};

}  // namespace varnel::bridge
