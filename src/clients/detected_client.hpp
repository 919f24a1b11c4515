#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnel::clients {

// The last detection record of one desktop client.
struct DetectedClient {
    std::string id;
    nlohmann::ordered_json record;
};

}  // namespace varnel::clients
