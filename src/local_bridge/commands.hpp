#pragma once

#include "app/commands.hpp"

namespace varnel::bridge {

// The local bridge's commands: get_local_bridge_status and test_agent_connection.
void register_bridge_commands(app::CommandRegistry& registry);

}  // namespace varnel::bridge
