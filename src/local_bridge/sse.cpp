/*
 * Cuts a byte stream into lines and the lines into events. feed() looks for line feeds and hands
 * each line to take_line(), which collects data lines until an empty line ends the event and puts
 * its text into the batch. An unfinished line and an unfinished event stay in the reader between
 * calls, so a chunk may end anywhere.
 */
#include "local_bridge/sse.hpp"

#include <cstring>

#include "local_bridge/failure.hpp"
#include "util/text.hpp"

namespace varnel::bridge {

namespace {

constexpr const char* event_too_large = "上游事件超过本地限制。";

}  // namespace

base::Status SseEventReader::feed(std::string_view chunk, SseEventBatch& events) {
    while (!chunk.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        if (found == nullptr) {
            if (line_buffer_.size() + chunk.size() > max_sse_event_bytes)
                return upstream_unusable(event_too_large);
            line_buffer_.append(chunk);
            return {};
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        base::Status taken;
        // A line that lies wholly in this chunk is read in place; only one begun in an earlier
        // chunk is joined in the buffer.
        if (line_buffer_.empty()) {
            taken = take_line(chunk.substr(0, end), events);
        } else {
            line_buffer_.append(chunk.substr(0, end));
            taken = take_line(line_buffer_, events);
            line_buffer_.clear();
        }
        if (!taken) return taken;
        chunk.remove_prefix(end + 1);
    }
    return {};
}

base::Status SseEventReader::take_line(std::string_view line, SseEventBatch& events) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
        if (data_buffer_.empty()) return {};
        // Drops the line feed after the last data line: "a\nb\n" becomes "a\nb".
        data_buffer_.pop_back();
        if (!util::is_valid_utf8(data_buffer_)) return upstream_unusable("上游事件不是 UTF-8。");
        events.add(data_buffer_);
        data_buffer_.clear();
        return {};
    }
    if (line.substr(0, 5) == "data:") {
        std::string_view value = line.substr(5);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        data_buffer_.append(value);
        data_buffer_.push_back('\n');
        if (data_buffer_.size() > max_sse_event_bytes) return upstream_unusable(event_too_large);
    }
    return {};
}

}  // namespace varnel::bridge
