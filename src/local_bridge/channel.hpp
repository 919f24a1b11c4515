#pragma once

// The bounded channel between a stream pump (the sending end) and the streamed answer body (the
// receiving end). The pump waits while the channel is full, which is all the back-pressure there
// is; the body waits on a descriptor so it can watch the client's connection at the same time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace varnel::bridge {

inline constexpr std::size_t client_channel_capacity = 16;

class StreamChannel {
public:
    explicit StreamChannel(std::size_t capacity = client_channel_capacity);
    ~StreamChannel();
    StreamChannel(const StreamChannel&) = delete;
    StreamChannel& operator=(const StreamChannel&) = delete;

    // ---- sending end ----
    // Waits while the channel is full; false once the receiving end is gone.
    bool send(std::string message);
    // No more messages; the body ends once it has written the ones waiting.
    void close_sender();
    bool receiver_gone() const;
    // Runs once when the receiving end goes (at once when it has gone already), on the thread that
    // closed it. Used to wake a pump that waits for its upstream.
    void on_receiver_gone(std::function<void()> hook);

    // ---- receiving end ----
    enum class Take { messages, empty, ended };
    // Every waiting message, joined, without waiting; `ended` once the sender closed and all were taken.
    Take take_all(std::string& out);
    // Readable while messages wait or the sender has closed.
    int ready_fd() const { return event_fd_; }
    void close_receiver();

private:
    void update_signal();  // with mutex_ held

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable space_;
    std::deque<std::string> queue_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
    std::function<void()> gone_hook_;
    int event_fd_ = -1;
    bool signalled_ = false;
};

}  // namespace varnel::bridge
