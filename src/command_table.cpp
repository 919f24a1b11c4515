#include "command_table.hpp"

#include "app/auth_commands.hpp"
#include "app/bridge_commands.hpp"
#include "app/clients_commands.hpp"
#include "app/codex_sync_commands.hpp"
#include "app/contexts.hpp"
#include "app/keys_commands.hpp"
#include "app/model_sync_commands.hpp"
#include "app/purchases_commands.hpp"
#include "app/purify_commands.hpp"
#include "app/state.hpp"
#include "app/tools_commands.hpp"
#include "codex_sync/codex_home.hpp"
#include "codex_sync/sync_operation.hpp"
#include "local_bridge/links.hpp"
#include "model_sync/round.hpp"

namespace varnel {

void register_subsystem_commands(app::CommandRegistry& registry) {
    app::CommandContexts contexts;
    app::register_auth_commands(registry, contexts);
    app::register_keys_commands(registry, contexts);
    app::register_bridge_commands(registry, contexts);
    app::register_client_commands(registry, contexts);
    app::register_purchases_commands(registry, contexts);
    app::register_model_sync_commands(registry, contexts);
    app::register_purify_commands(registry, contexts);
    app::register_tools_commands(registry, contexts);
    app::register_codex_sync_commands(registry, contexts);
}

app::StartupHooks startup_hooks() {
    app::StartupHooks hooks;
    hooks.restore_bridge_routes = [](app::AppState& state) {
        return bridge::restore_bridge_routes(state.bridge);
    };
    hooks.recover_codex_history = [](app::AppState& state) {
        codex_sync::recover_history_at_start(app::history_context_of_state(state),
                                             codex_sync::codex_home_dir());
    };
    hooks.run_model_sync_round = [](app::AppState& state) {
        model_sync::ModelSyncContext context = app::model_sync_context(state);
        (void)model_sync::run_model_sync_round(context);
    };
    return hooks;
}

}  // namespace varnel
