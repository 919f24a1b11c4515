#pragma once

// The client's end of a streamed answer, as a stream pump sees it. The pump runs on the thread of
// the client's own connection and each message goes straight to the client, in pieces of at most
// 64 KiB: the connection's socket buffer is the only queue. A client that reads slowly thus holds
// the pump (and through it the relay transfer) back at once, nothing piles up in the bridge, and no
// hand-off between threads delays an event.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::bridge {

// The largest piece written to the client at once; a larger message is cut.
inline constexpr std::size_t max_client_write_bytes = 65'536;

class StreamChannel {
public:
    // Writes bytes to the client, waiting while its socket is full; false when the client is gone.
    using Writer = std::function<bool(std::string_view)>;

    // `client_fd` is the connection's socket, `stop_fd` readable once the server stops; either may
    // be -1 (not watched).
    StreamChannel(Writer writer, int client_fd, int stop_fd);
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    // Waits while the client's socket is full; false once the client is gone.
    bool send(std::string_view message);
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
    bool gone_ = false;
};

}  // namespace varnel::bridge
