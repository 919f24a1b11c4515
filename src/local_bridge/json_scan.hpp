#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "local_bridge/json_text.hpp"

namespace varnel::bridge {

// A quick check of plain JSON: objects, arrays, strings with the short escapes, integers and
// decimals, literals. It answers only when the whole text is such JSON; for anything else (a
// syntax error, a "\u" escape, an exponent, deep nesting, bytes beyond ASCII outside strings)
// it answers none and the full parser decides.
std::optional<JsonTextKind> quick_json_kind(std::string_view text);

// True when none of the eight bytes at `p` ends or is escaped in a JSON string (a quote, a
// backslash, a control character), so runs of ordinary text are passed over a word at a time.
inline bool is_plain_string_word(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (ones * '"');
    const std::uint64_t backslash = word ^ (ones * '\\');
    // A byte below b is flagged by (x - b) & ~x in its high bit.
    const std::uint64_t special =
        ((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    return (special & high_bits) == 0;
}

}  // namespace varnel::bridge
