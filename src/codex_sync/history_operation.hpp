#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/time.hpp"

namespace varnel::codex_sync {

// One history sync run, kept for the life of the process: "running" until its work ends, then
// "completed" (it gave a report) or "failed" (it gave an error).
struct HistoryOperation {
    std::string id;
    std::string status;
    std::string event_channel;
    std::optional<nlohmann::json> last_payload;
    util::UtcTime started_at{};
    std::optional<util::UtcTime> finished_at;
};

}  // namespace varnel::codex_sync
