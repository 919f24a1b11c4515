#include "keys/workspace_cache.hpp"

#include <mutex>
#include <shared_mutex>

#include <SQLiteCpp/Statement.h>

#include "relay/local_store.hpp"
#include "util/database.hpp"
#include "util/json_record.hpp"

namespace varnel::keys {
namespace {

using util::JsonNode;
using util::RecordReader;

constexpr std::size_t key_info_fields = 4;

base::Result<WorkspaceKeyInfo> read_workspace_key_info(const JsonNode& node) {
    // Only the id has no default, so a shorter array can never be complete.
    if (node.value().is_array() && node.value().size() < key_info_fields) {
        const std::size_t at = node.span() != nullptr ? node.span()->end : 0;
        return util::json_read_error("invalid length " + std::to_string(node.value().size()) +
                                     ", expected struct WorkspaceKeyInfo with 4 elements" +
                                     node.position_suffix(at));
    }
    RecordReader r(node, "WorkspaceKeyInfo", {{"id"}, {"name"}, {"maskedKey"}, {"status"}},
                   util::ArrayForm::accepted);
    WorkspaceKeyInfo info;
    r.required("id", info.id);
    r.optional("name", info.name);
    r.optional("maskedKey", info.masked_key);
    r.optional("status", info.status);
    if (!r.ok()) return r.error();
    return info;
}

base::Result<WorkspaceKeySummary> read_workspace_key_summary(const JsonNode& node) {
    RecordReader r(node, "WorkspaceKeySummary", {{"currentKeyId"}, {"available"}}, util::ArrayForm::accepted);
    WorkspaceKeySummary summary;
    r.optional("currentKeyId", summary.current_key_id);
    r.optional_list("available", summary.available, read_workspace_key_info);
    if (!r.ok()) return r.error();
    return summary;
}

base::Result<WorkspaceSnapshot> read_snapshot(const JsonNode& node) {
    RecordReader r(node, "WorkspaceSnapshot",
                   {{"cacheSchemaVersion"}, {"workspaceRoots"}, {"projectOrder"}, {"keys"}, {"generatedAt"}},
                   util::ArrayForm::accepted);
    WorkspaceSnapshot snapshot;
    r.optional("cacheSchemaVersion", snapshot.cache_schema_version);
    r.optional("workspaceRoots", snapshot.workspace_roots);
    r.optional("projectOrder", snapshot.project_order);
    r.optional("keys", snapshot.keys, read_workspace_key_summary);
    r.optional("generatedAt", snapshot.generated_at);
    if (!r.ok()) return r.error();
    return snapshot;
}

std::optional<std::int64_t> signed_in_user_id(const KeysContext& context) {
    std::shared_lock lock(context.session.lock);
    if (!context.session.current) return std::nullopt;
    return context.session.current->user.id;
}

const char* column_type_name(const SQLite::Column& column) {
    if (column.isInteger()) return "Integer";
    if (column.isFloat()) return "Real";
    if (column.isBlob()) return "Blob";
    if (column.isNull()) return "Null";
    return "Text";
}

}  // namespace

base::Result<WorkspaceSnapshot> read_workspace_snapshot(std::string_view text) {
    base::Result<util::JsonDocument> document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    return read_snapshot(document->root());
}

base::Result<WorkspaceSnapshot> map_workspace_cache_error(base::Result<WorkspaceSnapshot> read) {
    if (read) return read;
    return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                   "workspace cache is invalid: " + read.error().message);
}

nlohmann::ordered_json write_workspace_snapshot(const WorkspaceSnapshot& snapshot) {
    nlohmann::ordered_json available = nlohmann::ordered_json::array();
    for (const WorkspaceKeyInfo& info : snapshot.keys.available) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["id"] = info.id;
        item["name"] = info.name;
        item["maskedKey"] = info.masked_key;
        item["status"] = info.status;
        available.push_back(std::move(item));
    }
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    keys["currentKeyId"] = snapshot.keys.current_key_id;
    keys["available"] = std::move(available);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["cacheSchemaVersion"] = snapshot.cache_schema_version;
    out["workspaceRoots"] = snapshot.workspace_roots;
    out["projectOrder"] = snapshot.project_order;
    out["keys"] = std::move(keys);
    out["generatedAt"] = snapshot.generated_at;
    return out;
}

nlohmann::ordered_json write_workspace_cache_entry(const std::optional<WorkspaceCacheEntry>& entry) {
    if (!entry) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accountId"] = entry->account_id;
    out["snapshot"] = write_workspace_snapshot(entry->snapshot);
    return out;
}

base::Result<std::optional<WorkspaceCacheEntry>> load_workspace_cache(const KeysContext& context) {
    const std::optional<std::int64_t> account_id = signed_in_user_id(context);
    if (!account_id) return std::optional<WorkspaceCacheEntry>();
    base::Result<SQLite::Database> database = relay::open_local_store();
    if (!database) return std::move(database).error();

    std::string snapshot_json;
    try {
        SQLite::Statement query(*database,
                                "SELECT snapshot_json FROM workspace_cache WHERE id = 1 AND account_id = ?1");
        query.bind(1, static_cast<int64_t>(*account_id));
        if (!query.executeStep()) return std::optional<WorkspaceCacheEntry>();
        const SQLite::Column column = query.getColumn(0);
        if (!column.isText()) {
            throw SQLite::Exception(std::string("Invalid column type ") + column_type_name(column) +
                                    " at index: 0, name: snapshot_json");
        }
        snapshot_json = column.getString();
    } catch (const std::exception& error) {
        return util::command_error_from_sqlite(error);
    }

    base::Result<WorkspaceSnapshot> snapshot =
        map_workspace_cache_error(read_workspace_snapshot(snapshot_json));
    if (!snapshot) return std::move(snapshot).error();
    return std::optional<WorkspaceCacheEntry>(WorkspaceCacheEntry{*account_id, std::move(snapshot).value()});
}

}  // namespace varnel::keys
