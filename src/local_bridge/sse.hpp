#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace varnel::bridge {

inline constexpr std::size_t max_sse_event_bytes = 4'194'304;

// Cuts an upstream server-sent-event stream into the data of its events. Only "data:" lines
// count; the event type always comes from the data's JSON. Holds at most one pending line and
// one event's data, whatever the chunking.
class SseEventReader {
public:
    // Appends a chunk and adds the data text of every event it completed to `events`, in order.
    // Fails (and must not be used again) on an event that is not UTF-8 or on an event or pending
    // line above the limit; the events of the failing chunk must then be discarded.
    base::Status feed(std::string_view chunk, std::vector<std::string>& events);

private:
    base::Status take_line(std::string_view line, std::vector<std::string>& events);

    std::string line_buffer_;  // bytes not yet ended by a line feed
    std::string data_buffer_;  // the current event's data lines, each followed by a line feed
};

}  // namespace varnel::bridge
