#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnel::app {

// A page-side channel: the id the page allocated and passed as an argument value, and the
// event stream of the page that made the call (empty when the call named none).
struct ChannelRef {
    std::string stream;
    std::uint64_t id = 0;
};

// Where the back end's events and channel messages go. The page server implements it; every
// method may be called from any thread and never blocks on the page.
class EventSink {
public:
    virtual ~EventSink() = default;

    // A named event ("tool-action://progress", ...) to every page listening for it.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // One message on a per-call channel. Messages of one channel arrive in the order sent.
    virtual void send_to_channel(const ChannelRef& channel, const nlohmann::ordered_json& message) = 0;
};

// Drops everything; for commands run where no page listens (tests, start-up).
class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override {}
    void send_to_channel(const ChannelRef&, const nlohmann::ordered_json&) override {}
};

// A channel argument as a command holds it: cheap to copy, usable from any thread.
class Channel {
public:
    Channel(std::shared_ptr<EventSink> sink, ChannelRef ref) : sink_(std::move(sink)), ref_(std::move(ref)) {}

    void send(const nlohmann::ordered_json& message) const {
        if (sink_) {
            sink_->send_to_channel(ref_, message);
        }
    }
    const ChannelRef& ref() const { return ref_; }

private:
    std::shared_ptr<EventSink> sink_;
    ChannelRef ref_;
};

}  // namespace varnel::app
