#include "shell/event_hub.hpp"

#include "util/json_dump.hpp"

namespace varnel::shell {

std::string sse_frame(std::uint64_t sequence, std::string_view kind, const nlohmann::ordered_json& data) {
    // dump() escapes line breaks inside strings, so the data is always one line; an event name
    // is the program's own constant.
    std::string frame = "id: " + std::to_string(sequence) + "\nevent: ";
    frame.append(kind);
    frame += "\ndata: ";
    frame += util::dump_json_lossy(data);
    frame += "\n\n";
    return frame;
}

std::string EventHub::open_stream() {
    std::lock_guard guard(lock_);
    std::string id = std::to_string(next_stream_++);
    streams_[id].closed = stopped_;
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

std::size_t EventHub::open_streams() const {
    std::lock_guard guard(lock_);
    return streams_.size();
}

std::uint64_t EventHub::last_sequence() const {
    std::lock_guard guard(lock_);
    return sequence_;
}

void EventHub::push_locked(Stream& stream, const std::string& frame) {
    if (stream.closed) {
        return;
    }
    if (stream.frames.size() >= max_queued_frames) {
        stream.closed = true;
        stream.frames.clear();
    } else {
        stream.frames.push_back(frame);
    }
    changed_.notify_all();
}

void EventHub::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) {
        return;
    }
    std::lock_guard guard(lock_);
    const std::string frame = sse_frame(++sequence_, event, payload);
    for (auto& [id, stream] : streams_) {
        push_locked(stream, frame);
    }
}

void EventHub::send_to_channel(const app::ChannelRef& channel, const nlohmann::ordered_json& message) {
    std::lock_guard guard(lock_);
    const std::string frame = sse_frame(++sequence_, "channel", {{"id", channel.id}, {"message", message}});
    if (!channel.stream.empty()) {
        if (auto found = streams_.find(channel.stream); found != streams_.end()) {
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
