#include "command_table.hpp"

#include "auth/commands.hpp"
#include "clients/managed_profile.hpp"
#include "keys/commands.hpp"
#include "keys/model_commands.hpp"

namespace varnel {

void register_subsystem_commands(app::CommandRegistry& registry) {
    // Each subsystem adds its register function here once its command bodies exist.
    auth::register_auth_commands(registry);
    keys::register_keys_commands(registry);
    // The agent model directory reads the managed Claude Desktop profile of the client configuration.
    keys::use_managed_profile_reader(clients::read_managed_profile_models);
}

app::StartupHooks startup_hooks() {
    // Empty hooks until the bridge and the model sync provide theirs.
    return {};
}

}  // namespace varnel
