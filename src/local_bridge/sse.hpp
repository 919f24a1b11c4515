#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace varnel::bridge {

inline constexpr std::size_t max_sse_event_bytes = 4'194'304;

// The data texts of the events one chunk completed, in order, in one buffer that is kept from
// chunk to chunk, so a stream of small events allocates nothing once it runs.
class SseEventBatch {
public:
    void clear() {
        text_.clear();
        ends_.clear();
    }
    void add(std::string_view data) {
        text_.append(data);
        ends_.push_back(text_.size());
    }
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // Valid until the next add() or clear().
    std::string_view operator[](std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
        return std::string_view(text_).substr(begin, ends_[index] - begin);
    }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

// Cuts an upstream server-sent-event stream into the data of its events. Only "data:" lines
// count; the event type always comes from the data's JSON. Holds at most one pending line and
// one event's data, whatever the chunking.
class SseEventReader {
public:
    // Appends a chunk and adds the data text of every event it completed to `events`, in order.
    // Fails (and must not be used again) on an event that is not UTF-8 or on an event or pending
    // line above the limit; the events of the failing chunk must then be discarded.
    base::Status feed(std::string_view chunk, SseEventBatch& events);

private:
    base::Status take_line(std::string_view line, SseEventBatch& events);

    std::string line_buffer_;  // bytes not yet ended by a line feed
    std::string data_buffer_;  // the current event's data lines, each followed by a line feed
};

}  // namespace varnel::bridge
