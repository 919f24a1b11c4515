#pragma once

#include "app/commands.hpp"

namespace varnel::app {

// scan_environment_purify, purify_environment, reset_codex_environment and
// undo_codex_environment_reset.
void register_purify_commands(CommandRegistry& registry);

}  // namespace varnel::app
