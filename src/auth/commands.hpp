#pragma once

#include "app/commands.hpp"

namespace varnel::auth {

// The account and session commands.
void register_auth_commands(app::CommandRegistry& registry);

}  // namespace varnel::auth
