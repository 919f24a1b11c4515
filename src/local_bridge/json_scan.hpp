#pragma once

#include <optional>
#include <string_view>

#include "local_bridge/json_text.hpp"

namespace varnel::bridge {

// A quick check of plain JSON: objects, arrays, strings with the short escapes, integers and
// decimals, literals. It answers only when the whole text is such JSON; for anything else (a
// syntax error, a "\u" escape, an exponent, deep nesting, bytes beyond ASCII outside strings)
// it answers none and the full parser decides.
std::optional<JsonTextKind> quick_json_kind(std::string_view text);

}  // namespace varnel::bridge
