#pragma once

// Claude Desktop route set-up: is a model usable for a client with this key, which model each
// Claude Desktop slot gets, and a new loopback route for the key (made here, installed by the
// caller).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "keys/directory_records.hpp"
#include "local_bridge/state.hpp"

namespace varnel::bridge_setup {

// The directory item of a model usable by the client, or the "not in the directory" error.
base::Result<keys::AgentModelDirectoryItem> find_visible_agent_model(
    const keys::AgentModelDirectory& directory, std::string_view client_id, std::string_view model_id);

// The complete Claude Desktop slot assignment from the directory's mapping and the user's choice.
base::Result<keys::ClaudeDesktopModels> resolve_claude_desktop_slots(
    const keys::AgentModelDirectory& directory, const std::optional<keys::ClaudeDesktopModels>& requested);

struct LocalBridgeRoute {
    std::string url;  // "http://127.0.0.1:{port}/r/{id}/v1"
    std::string local_token;
    bridge::BridgeRoute route;
};

// Restores the saved routes, starts the loopback server and builds a fresh route for the key
// (`key_text`, its upstream secret) forwarding to `gateway_base`. `model` is not used for
// Claude Desktop, whose default model is the sonnet slot.
base::Result<LocalBridgeRoute> ensure_local_bridge_route(
    bridge::BridgeState& bridge, std::string_view gateway_base, std::string_view client_id,
    const std::string& key_text, const keys::AgentModelDirectory& directory, std::string_view model,
    std::int64_t key_id, const std::optional<keys::ClaudeDesktopModels>& slots);

// Each item's output-token ceiling by model id (a later item replaces an earlier one).
std::map<std::string, std::uint32_t> index_models_by_id(
    const std::vector<keys::AgentModelDirectoryItem>& items);

struct ModelCapabilityFlags {
    std::uint32_t max_output_tokens = 0;
    bool thinking = false;
    bool context_1m = false;
};
ModelCapabilityFlags model_capability_flags(const std::map<std::string, std::string>& capabilities,
                                            std::uint32_t max_output_tokens);

// Whether every model a route would use (the four slots, else the default model) accepts thinking.
bool models_support_thinking(const std::vector<keys::AgentModelDirectoryItem>& items,
                             const std::optional<keys::ClaudeDesktopModels>& desktop,
                             const std::string& default_model);

}  // namespace varnel::bridge_setup
