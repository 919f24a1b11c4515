#pragma once

// Texts are UTF-8 byte strings. "Characters" are Unicode scalar values (code points); trimming
// removes characters of the Unicode White_Space property, never other bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t cp);

// Without leading and/or trailing White_Space characters. Invalid bytes are not white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string trimmed(std::string_view text);  // an owned copy of trim()

// Nothing is left after trimming (the empty text is blank).
bool is_blank(std::string_view text);

// The code point starting at `pos` and its length in bytes, or nullopt for an invalid sequence
// (then one byte should be skipped). `pos` must be inside the text.
struct DecodedChar {
    char32_t cp;
    std::size_t length;
};
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal invalid subsequence replaced by one U+FFFD, as the
// Unicode "substitution of maximal subparts" practice (and the usual lossy decoders) do.
std::string utf8_lossy(std::string_view bytes);

// Number of characters; on invalid input each invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The first `max_chars` characters (the whole text when it is shorter); never splits a character.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// ASCII-only case helpers: other bytes are left alone.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace varnel::util
