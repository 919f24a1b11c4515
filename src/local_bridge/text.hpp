#pragma once

#include <string_view>

namespace varnel::bridge {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The text without leading and trailing Unicode white space (the White_Space property). Bytes that
// are not well-formed UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace varnel::bridge
