#include "command_table.hpp"

#include "app/state.hpp"
#include "auth/commands.hpp"
#include "bridge_setup/commands.hpp"
#include "clients/managed_profile.hpp"
#include "codex_sync/commands.hpp"
#include "keys/commands.hpp"
#include "local_bridge/links.hpp"

namespace varnel {

void register_subsystem_commands(app::CommandRegistry& registry) {
    // Each subsystem adds its register function here once its command bodies exist.
    auth::register_auth_commands(registry);
    // The agent model directory reads the managed Claude Desktop profile of the client configuration.
    keys::register_keys_commands(registry, clients::read_managed_profile_models);
    bridge_setup::register_bridge_commands(registry, clients::read_managed_profile_models);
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
