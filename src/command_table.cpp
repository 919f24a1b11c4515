#include "command_table.hpp"

#include "auth/commands.hpp"
#include "keys/commands.hpp"

namespace varnel {

void register_subsystem_commands(app::CommandRegistry& registry) {
    // Each subsystem adds its register function here once its command bodies exist.
    auth::register_auth_commands(registry);
    keys::register_keys_commands(registry);
}

app::StartupHooks startup_hooks() {
    // Empty hooks until the bridge and the model sync provide theirs.
    return {};
}

}  // namespace varnel
