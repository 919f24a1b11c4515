#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnel::util {

// Compact JSON text (members in the value's own order). A text holding invalid UTF-8 comes out
// with U+FFFD in place of the bad bytes instead of throwing, so writing a value never fails.
std::string dump_json_lossy(const nlohmann::json& value);
std::string dump_json_lossy(const nlohmann::ordered_json& value);

// The same, indented by `indent` spaces per level.
std::string dump_json_lossy(const nlohmann::ordered_json& value, int indent);

}  // namespace varnel::util
