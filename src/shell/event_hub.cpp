#include "shell/event_hub.hpp"

#include "util/crypto.hpp"

namespace varnel::shell {

std::string sse_frame(std::string_view kind, const nlohmann::ordered_json& data) {
    // dump() escapes line breaks inside strings, so the data is always one line.
    std::string frame = "event: ";
    frame.append(kind);
    frame += "\ndata: ";
    frame += data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    frame += "\n\n";
    return frame;
}

std::string EventHub::open_stream() {
    std::string id = util::new_uuid_v4_hex().value_or("");
    std::lock_guard guard(lock_);
    if (id.empty()) {
        // Without a random source the stream still needs a unique name.
        id = "s" + std::to_string(next_listener_++);
    }
    Stream& stream = streams_[id];
    stream.closed = stopped_;
    push_locked(stream, sse_frame("hello", {{"stream", id}}));
    return id;
}

void EventHub::close_stream(const std::string& stream) {
    std::lock_guard guard(lock_);
    streams_.erase(stream);
    changed_.notify_all();
}

EventHub::Next EventHub::next_frame(const std::string& id, std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    auto ready = [&] {
        auto found = streams_.find(id);
        return found == streams_.end() || found->second.closed || !found->second.frames.empty();
    };
    changed_.wait_for(guard, wait, ready);
    auto found = streams_.find(id);
    if (found == streams_.end() || found->second.closed) {
        return Closed{};
    }
    if (found->second.frames.empty()) {
        return Timeout{};
    }
    std::string frame = std::move(found->second.frames.front());
    found->second.frames.pop_front();
    return frame;
}

std::optional<std::uint64_t> EventHub::listen(const std::string& stream, const std::string& event) {
    std::lock_guard guard(lock_);
    auto found = streams_.find(stream);
    if (found == streams_.end()) {
        return std::nullopt;
    }
    const std::uint64_t id = next_listener_++;
    found->second.listeners.emplace(id, event);
    return id;
}

void EventHub::unlisten(const std::string& stream, std::uint64_t listener) {
    std::lock_guard guard(lock_);
    auto found = streams_.find(stream);
    if (found != streams_.end()) {
        found->second.listeners.erase(listener);
    }
}

void EventHub::push_locked(Stream& stream, std::string frame) {
    if (stream.closed) {
        return;
    }
    if (stream.frames.size() >= max_queued_frames) {
        stream.closed = true;
        stream.frames.clear();
    } else {
        stream.frames.push_back(std::move(frame));
    }
    changed_.notify_all();
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::lock_guard guard(lock_);
    for (auto& [id, stream] : streams_) {
        for (const auto& [listener, name] : stream.listeners) {
            if (name == event) {
                nlohmann::ordered_json data = {{"event", event}, {"id", listener}, {"payload", payload}};
                push_locked(stream, sse_frame("event", data));
            }
        }
    }
}

void EventHub::send_to_channel(const app::ChannelRef& channel, const nlohmann::ordered_json& message) {
    const std::string frame = sse_frame("channel", {{"id", channel.id}, {"message", message}});
    std::lock_guard guard(lock_);
    if (!channel.stream.empty()) {
        auto found = streams_.find(channel.stream);
        if (found != streams_.end()) {
            push_locked(found->second, frame);
        }
        return;
    }
    for (auto& [id, stream] : streams_) {
        push_locked(stream, frame);
    }
}

void EventHub::stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    for (auto& [id, stream] : streams_) {
        stream.closed = true;
    }
    changed_.notify_all();
}

}  // namespace varnel::shell
