#include "app/contexts.hpp"

#include <mutex>

#include "auth/desktop_login.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/session_refresh.hpp"
#include "auth/session_store.hpp"
#include "clients/managed_profile.hpp"
#include "keys/key_fetch.hpp"
#include "keys/model_commands.hpp"
#include "keys/relay_context.hpp"
#include "purify/codex_reset.hpp"
#include "purify/purify_backup.hpp"
#include "relay/local_store.hpp"
#include "tools/tool_table.hpp"
#include "util/json_record.hpp"

namespace varnel::app {

namespace {

auth::SessionSlot session_slot(AppState& state) {
    return auth::SessionSlot{state.session_lock, state.session, state.session_generation};
}

// The account services of the purchases and embedded pages, over the session of the state.
purchases::AccountAccess account_access(const std::shared_ptr<AppState>& state) {
    purchases::AccountAccess account;
    account.access_token = [state] { return auth::require_access_token(auth_context(*state).session); };
    account.current_session = [state] { return auth::current_session(auth_context(*state).session); };
    // A sign-out during the renewal wins: the renewed session is then not stored.
    account.renew_session = [state] { return auth::renew_current_session(auth_context(*state)); };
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

}  // namespace

auth::AuthContext auth_context(AppState& state) {
    return auth::AuthContext{
        state.endpoints,
        state.api_client,
        session_slot(state),
        auth::DesktopLoginSlot{state.desktop_login_lock, state.desktop_login},
        auth::StorageModeSlot{state.secure_storage_mode_lock, state.secure_storage_mode},
        state.keyring,
        [&state] {
            std::lock_guard clients(state.detected_clients_lock);
            state.detected_clients.clear();
        },
    };
}

keys::KeysContext keys_context(AppState& state) {
    return keys::KeysContext{state.endpoints, state.api_client, session_slot(state), state.bridge};
}

bridge_setup::BridgeSetupContext bridge_setup_context(AppState& state) {
    return bridge_setup::BridgeSetupContext{session_slot(state), state.bridge};
}

model_sync::ModelSyncContext model_sync_context(AppState& state) {
    return model_sync::ModelSyncContext{state.endpoints,
                                        state.api_client,
                                        state.bridge,
                                        state.config_operation_lock,
                                        state.model_sync_round_lock,
                                        state.model_sync_status_lock,
                                        state.model_sync_status,
                                        bridge::UpstreamRule{}};
}

clients::BackupOwners backup_owners() {
    clients::BackupOwners owners = clients::client_backup_owners();
    owners.push_back(purify::purify_backup_owner());
    return owners;
}

clients::BackupOwners backup_owners_for(const clients::BackupManifest& manifest) {
    if (!purify::is_recorded_codex_backup(manifest)) return backup_owners();
    clients::BackupOwners owners = purify::codex_reset_undo_owners();
    owners.push_back(purify::purify_backup_owner());
    return owners;
}

purify::PurifyContext purify_context(AppState& state) {
    return purify::PurifyContext{*state.endpoints, state.config_operation_lock, state.process_environment,
                                 purify::default_environment_scopes()};
}

codex_sync::HistoryContext history_context_of_state(AppState& state) {
    codex_sync::HistoryWorker worker;
    worker.command = state.history_worker_command;
    worker.environment = state.process_environment.entries();
    return codex_sync::HistoryContext{state.history_operations_lock, state.history_operations,
                                      state.blocking_pool, state.history_recovery, std::move(worker)};
}

codex_sync::HistoryContext codex_history_context(const Invocation& call) {
    return history_context_of_state(call.state());
}

tools::ToolActionContext tool_action_context(const Invocation& call) {
    AppState& state = call.state();
    std::shared_ptr<EventSink> events = call.shared_events();
    return tools::ToolActionContext{state.running_tool_actions_lock, state.running_tool_actions,
                                    state.process_environment,
                                    [events](const nlohmann::ordered_json& payload) {
                                        if (events) events->emit(tools::tool_action_progress_event, payload);
                                    }};
}

purchases::PurchasesContext purchases_context(const Invocation& call) {
    const std::shared_ptr<AppState>& state = call.shared_state();
    purchases::PurchasesContext context;
    context.endpoints = *state->endpoints;
    context.client = state->api_client;
    context.account = account_access(state);
    context.views = embedded_view_host(*state);
    context.log_dir = relay::app_data_dir() / "logs";
    return context;
}

clients::ConfigOperation config_operation(AppState& state) {
    return clients::ConfigOperation{state.config_operation_lock, state.config_operation};
}

clients::ConfigCommandContext config_command_context(AppState& state) {
    keys::DirectoryInputs inputs =
        keys::directory_inputs(keys_context(state), clients::read_managed_profile_models);
    keys::RelayContext relay = inputs.relay;
    return clients::ConfigCommandContext{*state.endpoints,
                                         state.bridge,
                                         state.config_previews_lock,
                                         state.config_previews,
                                         config_operation(state),
                                         [&state, relay](std::int64_t key_id) {
                                             return keys::fetch_key_text_for_import(keys_context(state),
                                                                                    relay, key_id);
                                         },
                                         std::move(inputs)};
}

clients::KeyImportServices key_import_services(AppState& state) {
    keys::RelayContext relay = keys::relay_context(keys_context(state));
    return clients::KeyImportServices{
        [&state] { return auth::require_access_token(auth_context(state).session); },
        [relay](const std::string& token, std::int64_t key_id) {
            return keys::fetch_api_key(relay, token, key_id);
        }};
}

updater::UpdaterContext updater_context(const AppState& state) {
    return updater::UpdaterContext{state.endpoints->hosts, state.api_client};
}

}  // namespace varnel::app
