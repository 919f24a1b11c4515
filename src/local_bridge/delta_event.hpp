#pragma once

// The stream's hot path: most upstream events are text or tool-argument deltas. They are read here
// with simdjson's on-demand parser, which reads only the few members the converter needs, instead
// of building a JSON value. Whatever is not a plain delta, or looks the least unusual, is left to
// the full parser, which gives every other event (and every malformed one) its exact message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace varnel::bridge {

enum class DeltaEventKind { text, refusal, tool_arguments };

struct DeltaEvent {
    DeltaEventKind kind = DeltaEventKind::text;
    std::uint64_t output_index = 0;
    std::uint64_t content_index = 0;
    std::string_view delta;  // valid until the next read
};

class DeltaEventReader {
public:
    DeltaEventReader();
    ~DeltaEventReader();
    DeltaEventReader(const DeltaEventReader&) = delete;
    DeltaEventReader& operator=(const DeltaEventReader&) = delete;

    // The delta event the text holds; none when it is anything else or not certainly well formed.
    std::optional<DeltaEvent> read(std::string_view text);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
};

}  // namespace varnel::bridge
