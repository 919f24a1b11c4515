#pragma once

#include "app/commands.hpp"
#include "keys/model_commands.hpp"

namespace varnel::app {

// The local bridge's commands: bridge::get_local_bridge_status and test_agent_connection.
// `profile_reader` reads the managed Claude Desktop profile for the connection test's directory.
void register_bridge_commands(CommandRegistry& registry, keys::ManagedProfileReader profile_reader = nullptr);

}  // namespace varnel::app
