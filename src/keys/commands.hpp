#pragma once

#include "app/commands.hpp"

namespace varnel::keys {

// The key and model catalogue commands: sync_keys, list_key_groups, list_import_models,
// list_agent_models, copy_api_key, delete_api_key, create_api_key, update_api_key and
// load_workspace_cache.
void register_keys_commands(app::CommandRegistry& registry);

}  // namespace varnel::keys
