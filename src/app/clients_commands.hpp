#pragma once

#include "app/commands.hpp"
#include "clients/preview_apply.hpp"

namespace varnel::app {

// The client configuration's commands: preview and apply, backups and their restore, the
// official sign-in restore, detection and the key import session. `route_setup` is the Claude
// Desktop route set-up, which builds on this library and is handed in by the executable.
void register_client_commands(CommandRegistry& registry, clients::RouteSetup route_setup);

}  // namespace varnel::app
