#pragma once

#include "app/commands.hpp"

namespace varnel::app {

// get_endpoints and set_endpoints, both run at once on the main thread.
void register_app_commands(CommandRegistry& registry);

}  // namespace varnel::app
