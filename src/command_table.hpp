#pragma once

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "clients/preview_apply.hpp"

namespace varnel {

// The one list of every subsystem's commands (the shell and the endpoints pair register their
// own). Kept with the executable so that the subsystem libraries need not know each other.
void register_subsystem_commands(app::CommandRegistry& registry);

// The Claude Desktop route set-up as the client configuration's preview uses it.
clients::RouteSetup client_route_setup();

// The subsystems' parts of the start-up task.
app::StartupHooks startup_hooks();

}  // namespace varnel
