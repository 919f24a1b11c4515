#include "command_table.hpp"

#include "app/state.hpp"
#include "auth/commands.hpp"
#include "auth/desktop_login.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/session_refresh.hpp"
#include "auth/session_store.hpp"
#include "bridge_setup/commands.hpp"
#include "bridge_setup/route_setup.hpp"
#include "clients/commands.hpp"
#include "clients/managed_profile.hpp"
#include "codex_sync/commands.hpp"
#include "keys/commands.hpp"
#include "local_bridge/links.hpp"
#include "purchases/commands.hpp"
#include "relay/local_store.hpp"

namespace varnel {
namespace {

// The account services of the purchases and embedded pages, over the session of the state.
purchases::AccountAccess account_access(const std::shared_ptr<app::AppState>& state) {
    purchases::AccountAccess account;
    account.access_token = [state] { return auth::require_access_token(*state); };
    account.current_session = [state] { return auth::current_session(*state); };
    account.renew_session = [state](const std::string& refresh_token) -> base::Result<auth::Session> {
        // A sign-out during the renewal wins: the renewed session is then not stored.
        const std::uint64_t generation = auth::session_generation(*state);
        return auth::persist_built_session(*state, auth::refresh_session_tokens(*state, refresh_token),
                                           generation);
    };
    account.new_pkce_pair = []() -> base::Result<purchases::PkceCodes> {
        base::Result<auth::PkcePair> pair = auth::generate_pkce_pair();
        if (!pair) return std::move(pair).error();
        return purchases::PkceCodes{pair->verifier, pair->challenge};
    };
    account.read_desktop_flow = [](const nlohmann::json& data) -> base::Result<purchases::DesktopFlowIds> {
        base::Result<auth::DesktopFlowResponse> flow = auth::read_desktop_flow_response(util::JsonNode(data));
        if (!flow) return std::move(flow).error();
        return purchases::DesktopFlowIds{flow->flow_id, flow->user_code};
    };
    account.exchange_desktop_flow = [state](const std::string& flow_id, const std::string& code_verifier,
                                            const std::string& device_name) -> base::Result<auth::Session> {
        auto exchanged = auth::exchange_desktop_flow(*state->endpoints, *state->api_client, flow_id,
                                                     code_verifier, device_name);
        if (!exchanged) return std::move(exchanged).error();
        return auth::session_from_tokens(std::move(exchanged->first), std::move(exchanged->second));
    };
    return account;
}

purchases::PurchasesContext purchases_context(const app::Invocation& call) {
    const std::shared_ptr<app::AppState>& state = call.shared_state();
    purchases::PurchasesContext context;
    context.endpoints = *state->endpoints;
    context.client = state->api_client;
    context.account = account_access(state);
    context.views = app::embedded_view_host(*state);
    context.log_dir = relay::app_data_dir() / "logs";
    return context;
}

}  // namespace

clients::RouteSetup client_route_setup() {
    clients::RouteSetup setup;
    setup.find_visible_agent_model = bridge_setup::find_visible_agent_model;
    setup.resolve_claude_desktop_slots = bridge_setup::resolve_claude_desktop_slots;
    setup.ensure_local_bridge_route =
        [](bridge::BridgeState& bridge, std::string_view gateway_base, std::string_view client_id,
           const std::string& key_text, const keys::AgentModelDirectory& directory, std::string_view model,
           std::int64_t key_id,
           const std::optional<keys::ClaudeDesktopModels>& slots) -> base::Result<clients::PreparedRoute> {
        base::Result<bridge_setup::LocalBridgeRoute> made = bridge_setup::ensure_local_bridge_route(
            bridge, gateway_base, client_id, key_text, directory, model, key_id, slots);
        if (!made) return std::move(made).error();
        return clients::PreparedRoute{std::move(made->url), std::move(made->local_token),
                                      std::move(made->route)};
    };
    return setup;
}

void register_subsystem_commands(app::CommandRegistry& registry) {
    // Each subsystem adds its register function here once its command bodies exist.
    auth::register_auth_commands(registry);
    // The agent model directory reads the managed Claude Desktop profile of the client configuration.
    keys::register_keys_commands(registry, clients::read_managed_profile_models);
    bridge_setup::register_bridge_commands(registry, clients::read_managed_profile_models);
    clients::register_client_commands(registry, client_route_setup());
    purchases::register_purchases_commands(registry, purchases_context);
    codex_sync::register_codex_sync_commands(registry, [](const app::Invocation& call) {
        return codex_sync::HistoryContext{call.state().history_operations_lock,
                                          call.state().history_operations};
    });
}

app::StartupHooks startup_hooks() {
    // The model sync adds its hook once it exists.
    app::StartupHooks hooks;
    hooks.restore_bridge_routes = [](app::AppState& state) {
        return bridge::restore_bridge_routes(state.bridge);
    };
    return hooks;
}

}  // namespace varnel
