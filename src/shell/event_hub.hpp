#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "app/events.hpp"

namespace varnel::shell {

// The event streams of the pages. Each page holds one stream (GET /ipc/events); named events go
// to the streams that listen for them, channel messages to the stream of the page that made the
// call (to every stream when the call named none). Frames are Server-Sent-Events text:
//
//   event: hello    data: {"stream":"<id>"}                       first frame of every stream
//   event: event    data: {"event":"<name>","id":<listener>,"payload":<json>}
//   event: channel  data: {"id":<channel id>,"message":<json>}
class EventHub final : public app::EventSink {
public:
    // A stream that falls this far behind is closed; the page opens a new one.
    static constexpr std::size_t max_queued_frames = 4096;

    struct Timeout {};
    struct Closed {};
    using Next = std::variant<std::string, Timeout, Closed>;

    // A new stream, its hello frame already queued.
    std::string open_stream();
    void close_stream(const std::string& stream);
    // The next frame of the stream, waiting at most `wait`.
    Next next_frame(const std::string& stream, std::chrono::milliseconds wait);

    // Listener ids are unique for the life of the hub. Listening on a stream that does not exist
    // gives none.
    std::optional<std::uint64_t> listen(const std::string& stream, const std::string& event);
    void unlisten(const std::string& stream, std::uint64_t listener);

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void send_to_channel(const app::ChannelRef& channel, const nlohmann::ordered_json& message) override;

    // Ends every stream; later streams are closed at once.
    void stop();

private:
    struct Stream {
        std::deque<std::string> frames;
        std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
        bool closed = false;
    };
    void push_locked(Stream& stream, std::string frame);

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Stream> streams_;
    std::uint64_t next_listener_ = 1;
    bool stopped_ = false;
};

std::string sse_frame(std::string_view kind, const nlohmann::ordered_json& data);

}  // namespace varnel::shell
