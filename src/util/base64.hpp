#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// Base64 of RFC 4648 in its two alphabets. Decoding is always strict: characters outside the
// alphabet (white space included), a length that cannot be a base64 text, and a last character
// with non-zero leftover bits are refused.

enum class Base64Alphabet {
    standard,  // A-Z a-z 0-9 + /
    url_safe,  // A-Z a-z 0-9 - _
};

enum class Base64Padding {
    required,   // encode: write "=" to a multiple of 4; decode: the text must be padded
    forbidden,  // encode: write no "="; decode: any "=" is refused
    optional,   // encode: as forbidden; decode: both forms are read
};

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);

// The common forms: standard with padding, and URL-safe without padding.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace varnel::util
