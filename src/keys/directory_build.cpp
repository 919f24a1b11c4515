#include "keys/directory_build.hpp"

#include <algorithm>

#include "keys/directory_entries.hpp"
#include "keys/gateway.hpp"

namespace varnel::keys {
namespace {

bool lists_messages(const AgentModelDirectoryItem& item) {
    return lists_protocol(item, protocol::anthropic_messages);
}

bool any_supports_client(const AgentModelDirectory& directory, std::string_view client) {
    return std::any_of(
        directory.models.begin(), directory.models.end(),
        [&](const AgentModelDirectoryItem& item) { return model_supports_client(client, item); });
}

BridgeInfo bridge_info(const DirectoryInputs& inputs, std::string_view protocol_name, const char* notice) {
    const BridgeStatusView status = inputs.bridge_status ? inputs.bridge_status() : BridgeStatusView{};
    BridgeInfo info;
    info.protocol = std::string(protocol_name);
    info.running = status.running;
    info.port = status.port;
    info.notice = notice;
    return info;
}

// The first assigned family slot of the managed profile.
std::optional<std::string> current_profile_model(const DirectoryInputs& inputs) {
    if (!inputs.managed_profile_models) return std::nullopt;
    const std::optional<ClaudeDesktopModels> slots = inputs.managed_profile_models();
    if (!slots) return std::nullopt;
    for (const std::string* slot : {&slots->sonnet, &slots->opus, &slots->haiku, &slots->fable}) {
        if (!slot->empty()) return *slot;
    }
    return std::nullopt;
}

// How the bridge serves Claude Desktop: mapping the slots of a Messages relay, not at all, or
// converting to the relay's Responses protocol.
base::Status choose_claude_bridge_mode(const DirectoryInputs& inputs, std::string_view api_key,
                                       AgentModelDirectory& directory) {
    const bool any_messages = std::any_of(directory.models.begin(), directory.models.end(), lists_messages);
    if (!directory.missing_claude_desktop_slots.empty() && any_messages) {
        directory.missing_claude_desktop_slots.clear();
        directory.local_bridge = bridge_info(inputs, protocol::anthropic_messages, slot_mapping_notice);
        return {};
    }
    const bool direct = std::any_of(
        directory.models.begin(), directory.models.end(),
        [](const AgentModelDirectoryItem& item) { return item.configurable && lists_messages(item); });
    if (direct) return {};

    base::Result<std::vector<ImportModel>> models = fetch_gateway_models(inputs.relay, api_key);
    if (!models) return std::move(models).error();
    directory.models = local_bridge_directory_items(*models);
    if (directory.models.empty()) return {};
    directory.missing_claude_desktop_slots.clear();
    directory.claude_desktop_models = ClaudeDesktopModels{};
    directory.local_bridge = bridge_info(inputs, protocol::openai_responses, conversion_notice);
    return {};
}

}  // namespace

base::Result<AgentModelDirectory> build_agent_model_directory(const DirectoryInputs& inputs,
                                                              std::string_view api_key,
                                                              std::string_view client) {
    base::Result<AgentModelDirectory> fetched = fetch_agent_model_directory(inputs.relay, api_key, client);
    if (!fetched) return fetched;
    AgentModelDirectory directory = std::move(fetched).value();

    const bool codex = client == client_id::codex_desktop || client == client_id::codex_cli;
    if (client == client_id::claude_desktop || (codex && !any_supports_client(directory, client))) {
        base::Result<std::vector<ImportModel>> models = fetch_gateway_models(inputs.relay, api_key);
        if (!models) return std::move(models).error();
        if (codex) {
            add_key_visible_codex_models(directory, *models);
        } else {
            add_key_visible_claude_models(directory, *models);
        }
    }

    directory.model.reset();
    if (client == client_id::claude_desktop) directory.model = current_profile_model(inputs);

    if (client == client_id::claude_desktop) {
        if (base::Status mode = choose_claude_bridge_mode(inputs, api_key, directory); !mode) {
            return std::move(mode).error();
        }
    }
    return directory;
}

}  // namespace varnel::keys
