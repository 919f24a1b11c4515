#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace varnel::clients {

// A configuration preview kept until it is applied or expires, with its write plan.
struct CachedPreview {
    std::string id;
    std::string client_id;
    std::chrono::steady_clock::time_point created_at{};
    nlohmann::ordered_json preview;
};

}  // namespace varnel::clients
