#include "command_table.hpp"

#include "app/auth_commands.hpp"
#include "app/bridge_commands.hpp"
#include "app/keys_commands.hpp"
#include "app/state.hpp"
#include "clients/managed_profile.hpp"
#include "local_bridge/links.hpp"

namespace varnel {

void register_subsystem_commands(app::CommandRegistry& registry) {
    // Each subsystem adds its register function here once its command bodies exist.
    app::register_auth_commands(registry);
    // The agent model directory reads the managed Claude Desktop profile of the client configuration.
    app::register_keys_commands(registry, clients::read_managed_profile_models);
    app::register_bridge_commands(registry, clients::read_managed_profile_models);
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
