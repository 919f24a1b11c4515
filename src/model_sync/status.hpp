#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace varnel::model_sync {

// The model-sync status; members in the order of its JSON form.
struct ModelSyncStatus {
    bool enabled = true;
    std::vector<std::string> pinned_slots;
    std::int64_t interval_minutes = 15;
    std::optional<std::string> last_checked;
    std::optional<std::string> last_updated;
    std::string state = "idle";
    std::string message = "启动及每 15 分钟拉取模型；Varnel退出后暂停。";
    std::vector<std::string> changes;
    // The Claude configuration the last round looked at (configuration_stamp.hpp); not answered.
    std::optional<std::string> configuration_stamp;
};

inline void to_json(nlohmann::ordered_json& out, const ModelSyncStatus& status) {
    out = nlohmann::ordered_json::object();
    out["enabled"] = status.enabled;
    out["pinnedSlots"] = status.pinned_slots;
    out["intervalMinutes"] = status.interval_minutes;
    out["lastChecked"] = util::json_or_null(status.last_checked);
    out["lastUpdated"] = util::json_or_null(status.last_updated);
    out["state"] = status.state;
    out["message"] = status.message;
    out["changes"] = status.changes;
}

}  // namespace varnel::model_sync
