#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "app/events.hpp"

namespace varnel::shell {

// The event streams of the pages (GET /ipc/events). Every frame goes to every open stream, in one
// order, numbered by a sequence shared by all streams; the page files events by name itself.
// Frames are Server-Sent-Events text:
//
//   id: <n>  event: <event name>  data: <payload>                  a named event
//   id: <n>  event: channel       data: {"id":<channel>,"message":<json>}
//
// A channel message that names a stream goes to that stream alone. Answers to invocations carry
// the sequence number of the last frame sent before them, so a page can wait until its stream
// has delivered everything a command sent on its channel.
class EventHub final : public app::EventSink {
public:
    // A stream that falls this far behind is closed; the page opens a new one.
    static constexpr std::size_t max_queued_frames = 4096;

    struct Timeout {};
    struct Closed {};
    using Next = std::variant<std::string, Timeout, Closed>;

    std::string open_stream();
    void close_stream(const std::string& stream);
    // The next frame of the stream, waiting at most `wait`.
    Next next_frame(const std::string& stream, std::chrono::milliseconds wait);

    std::size_t open_streams() const;

    // The number of the last frame sent; 0 before the first.
    std::uint64_t last_sequence() const;

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void send_to_channel(const app::ChannelRef& channel, const nlohmann::ordered_json& message) override;

    // Ends every stream; later streams are closed at once.
    void stop();

private:
    struct Stream {
        std::deque<std::string> frames;
        bool closed = false;
    };
    void push_locked(Stream& stream, const std::string& frame);

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Stream> streams_;
    std::uint64_t sequence_ = 0;
    std::uint64_t next_stream_ = 1;
    bool stopped_ = false;
};

// One frame: "id: <sequence>\nevent: <kind>\ndata: <json>\n\n".
std::string sse_frame(std::uint64_t sequence, std::string_view kind, const nlohmann::ordered_json& data);

}  // namespace varnel::shell
