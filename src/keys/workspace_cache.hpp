#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "keys/context.hpp"

namespace varnel::keys {

struct WorkspaceKeyInfo {
    std::int64_t id = 0;
    std::string name;
    std::string masked_key;
    std::string status;
};

struct WorkspaceKeySummary {
    std::int64_t current_key_id = 0;
    std::vector<WorkspaceKeyInfo> available;
};

struct WorkspaceSnapshot {
    std::int64_t cache_schema_version = 1;
    std::vector<std::string> workspace_roots;
    std::vector<std::string> project_order;
    WorkspaceKeySummary keys;
    std::string generated_at;
};

struct WorkspaceCacheEntry {
    std::int64_t account_id = 0;
    WorkspaceSnapshot snapshot;
};

// The snapshot's JSON text, read strictly; the reader's error names the line and column.
base::Result<WorkspaceSnapshot> read_workspace_snapshot(std::string_view text);

// The reader's failure as "toolOperationFailed" "workspace cache is invalid: {reason}".
base::Result<WorkspaceSnapshot> map_workspace_cache_error(base::Result<WorkspaceSnapshot> read);

nlohmann::ordered_json write_workspace_snapshot(const WorkspaceSnapshot& snapshot);
// {accountId, snapshot}, or null without an entry.
nlohmann::ordered_json write_workspace_cache_entry(const std::optional<WorkspaceCacheEntry>& entry);

// The signed-in account's cached snapshot; none when signed out or nothing is cached for it.
base::Result<std::optional<WorkspaceCacheEntry>> load_workspace_cache(const KeysContext& context);

}  // namespace varnel::keys
