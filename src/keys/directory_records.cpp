#include "keys/directory_records.hpp"

#include <utility>

#include "util/json_record.hpp"

namespace varnel::keys {
namespace {

using util::JsonNode;
using util::RecordReader;

base::Result<AgentModelDirectoryItem> read_agent_model_directory_item(const JsonNode& node) {
    RecordReader r(node, "AgentModelDirectoryItem",
                   {{"modelId", "model_id"},
                    {"displayName", "display_name"},
                    {"releaseDate", "release_date"},
                    {"supportedProtocols", "supported_protocols"},
                    {"capabilities"},
                    {"capabilitySources", "capability_sources"},
                    {"metadataSource", "metadata_source"},
                    {"claudeDesktopSlot", "claude_desktop_slot"},
                    {"maxOutputTokens", "max_output_tokens"},
                    {"configurable"},
                    {"reasons"},
                    {"recommended"}},
                   util::ArrayForm::accepted);
    AgentModelDirectoryItem item;
    r.optional("modelId", item.model_id);
    r.optional("displayName", item.display_name);
    r.optional("releaseDate", item.release_date);
    r.optional("supportedProtocols", item.supported_protocols);
    r.optional("capabilities", item.capabilities, util::read_string_map);
    r.optional("capabilitySources", item.capability_sources, util::read_string_map);
    r.optional("metadataSource", item.metadata_source);
    r.optional("claudeDesktopSlot", item.claude_desktop_slot);
    r.optional("maxOutputTokens", item.max_output_tokens);
    r.optional("configurable", item.configurable);
    r.optional("reasons", item.reasons);
    r.optional("recommended", item.recommended);
    if (!r.ok()) return r.error();
    return item;
}

}  // namespace

base::Result<ClaudeDesktopModels> read_directory_claude_desktop_models(const JsonNode& node) {
    return bridge::read_claude_desktop_models(node, util::ArrayForm::accepted);
}

namespace {

base::Result<BridgeInfo> read_bridge_info(const JsonNode& node) {
    RecordReader r(node, "BridgeInfo", {{"protocol"}, {"running"}, {"port"}, {"notice"}},
                   util::ArrayForm::accepted);
    BridgeInfo info;
    r.required("protocol", info.protocol);
    r.required("running", info.running);
    r.optional("port", info.port, util::read_u16);
    r.required("notice", info.notice);
    if (!r.ok()) return r.error();
    return info;
}

base::Result<AgentModelDirectory> read_directory(const JsonNode& node) {
    RecordReader r(node, "AgentModelDirectory",
                   {{"clientId", "client_id"},
                    {"groupId", "group_id"},
                    {"models"},
                    {"claudeDesktopModels", "claude_desktop_models"},
                    {"missingClaudeDesktopSlots", "missing_claude_desktop_slots"},
                    {"localBridge"},
                    {"model"}},
                   util::ArrayForm::accepted);
    AgentModelDirectory d;
    r.optional("clientId", d.client_id);
    r.optional("groupId", d.group_id);
    r.optional_list("models", d.models, read_agent_model_directory_item);
    r.optional("claudeDesktopModels", d.claude_desktop_models, read_directory_claude_desktop_models);
    r.optional("missingClaudeDesktopSlots", d.missing_claude_desktop_slots);
    r.optional("localBridge", d.local_bridge, read_bridge_info);
    r.optional("model", d.model);
    if (!r.ok()) return r.error();
    return d;
}

nlohmann::ordered_json string_map(const std::map<std::string, std::string>& map) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, value] : map) out[name] = value;
    return out;
}

}  // namespace

base::Result<AgentModelDirectory> read_agent_model_directory(std::string_view body) {
    base::Result<util::JsonDocument> document = util::parse_json_document(body);
    if (!document) return std::move(document).error();
    return read_directory(document->root());
}

nlohmann::ordered_json write_agent_model_directory_item(const AgentModelDirectoryItem& item) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["modelId"] = item.model_id;
    out["displayName"] = item.display_name;
    out["releaseDate"] = util::json_or_null(item.release_date);
    out["supportedProtocols"] = item.supported_protocols;
    out["capabilities"] = string_map(item.capabilities);
    out["capabilitySources"] = string_map(item.capability_sources);
    out["metadataSource"] = item.metadata_source;
    if (item.configuration_protocol) out["configurationProtocol"] = *item.configuration_protocol;
    out["claudeDesktopSlot"] = item.claude_desktop_slot;
    out["maxOutputTokens"] = item.max_output_tokens;
    out["configurable"] = item.configurable;
    out["reasons"] = item.reasons;
    out["recommended"] = item.recommended;
    return out;
}

void write_claude_desktop_models_field(nlohmann::ordered_json& object,
                                       const std::optional<ClaudeDesktopModels>& models) {
    object["claudeDesktopModels"] = models ? write_claude_desktop_models(*models) : nullptr;
}

nlohmann::ordered_json write_bridge_info(const BridgeInfo& info) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["protocol"] = info.protocol;
    out["running"] = info.running;
    out["port"] = util::json_or_null(info.port);
    out["notice"] = info.notice;
    return out;
}

nlohmann::ordered_json write_agent_model_directory(const AgentModelDirectory& d) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["clientId"] = d.client_id;
    out["groupId"] = d.group_id;
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const AgentModelDirectoryItem& item : d.models)
        models.push_back(write_agent_model_directory_item(item));
    out["models"] = std::move(models);
    write_claude_desktop_models_field(out, d.claude_desktop_models);
    out["missingClaudeDesktopSlots"] = d.missing_claude_desktop_slots;
    out["localBridge"] = d.local_bridge ? write_bridge_info(*d.local_bridge) : nullptr;
    if (d.model) out["model"] = *d.model;
    return out;
}

nlohmann::ordered_json write_import_models(const std::vector<ImportModel>& models) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ImportModel& m : models) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["slug"] = m.slug;
        item["displayName"] = m.display_name;
        item["ownedBy"] = m.owned_by;
        item["id"] = m.id;
        item["contextWindow"] = util::json_or_null(m.context_window);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace varnel::keys
