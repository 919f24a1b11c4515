#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/json_dump.hpp"

namespace varnel::auth {

// Compact JSON text of a request body, members in the order they were added. Invalid UTF-8 in
// a text is replaced rather than thrown on.
inline std::string json_body_text(const nlohmann::ordered_json& body) {
    return util::dump_json_lossy(body);
}

}  // namespace varnel::auth
