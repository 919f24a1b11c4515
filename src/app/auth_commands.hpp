#pragma once

#include "app/commands.hpp"

namespace varnel::app {

// The account and session commands.
void register_auth_commands(CommandRegistry& registry);

}  // namespace varnel::app
