#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnel::auth {

// Compact JSON text of a request body, members in the order they were added. Invalid UTF-8 in
// a text is replaced rather than thrown on.
inline std::string json_body_text(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnel::auth
