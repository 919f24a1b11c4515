/*
 * Lists the models a chosen key can use. Both listing commands check their arguments, fetch the
 * key's full text from the relay with the session's token, and use that text to ask for the
 * models. The agent variant also takes inputs prepared by directory_inputs, whose callbacks look
 * up their state when called, not when built.
 */
#include "keys/model_commands.hpp"

#include "auth/session_store.hpp"
#include "keys/gateway.hpp"
#include "keys/key_fetch.hpp"
#include "local_bridge/server.hpp"

namespace varnel::keys {
DirectoryInputs directory_inputs(const KeysContext& context, ManagedProfileReader reader) {
    DirectoryInputs inputs;
    inputs.relay = relay_context(context);
    // The bridge outlives the context, which is gone once the inputs are built.
    inputs.bridge_status = [&bridge = context.bridge] {
        // Read on each call, so the view shows the bridge's status at that moment.
        const bridge::LocalBridgeStatus status = bridge::read_local_bridge_status(bridge);
        return BridgeStatusView{status.running, status.port};
    };
    inputs.managed_profile_models = [reader] {
        // A null reader is allowed and gives an empty optional.
        return reader != nullptr ? reader() : std::optional<ClaudeDesktopModels>();
    };
    return inputs;
}

base::Result<std::string> fetch_key_text_for_import(const KeysContext& context, const RelayContext& relay,
                                                    std::int64_t key_id) {
    base::Result<std::string> token = auth::require_access_token(context.session);
    if (!token) return std::move(token).error();
    base::Result<KeyRecord> record = fetch_api_key(relay, *token, key_id);
    if (!record) {
        // Whatever made the fetch fail is replaced by this one message, whereas a token error
        // above is passed on as it is.
        return base::new_command_error(base::ErrorCode::invalid_input,
                                       "The API key requested for import is unavailable.");
    }
    return std::move(record->key);
}

base::Result<std::vector<ImportModel>> list_import_models(const KeysContext& context,
                                                          const RelayContext& relay, std::int64_t key_id) {
    // Ids start at 1; testing this first avoids a token lookup and a relay call for a bad id.
    if (key_id < 1) {
        return base::new_command_error(base::ErrorCode::invalid_input, "The API key ID is invalid.");
    }
    base::Result<std::string> key = fetch_key_text_for_import(context, relay, key_id);
    if (!key) return std::move(key).error();
    return fetch_gateway_models(relay, *key);
}

base::Result<AgentModelDirectory> list_agent_models(const KeysContext& context, const DirectoryInputs& inputs,
                                                    std::int64_t key_id, const std::string& client) {
    // The client must match one of the two ids exactly, so build_agent_model_directory is reached
    // from here with no other value.
    if (key_id < 1 || (client != client_id::claude_desktop && client != client_id::codex_desktop)) {
        return base::new_command_error(base::ErrorCode::invalid_input, "请先选择有效的 API Key 和 Agent。");
    }
    base::Result<std::string> key = fetch_key_text_for_import(context, inputs.relay, key_id);
    if (!key) return std::move(key).error();
    return build_agent_model_directory(inputs, *key, client);
}

}  // namespace varnel::keys
