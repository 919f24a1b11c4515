#pragma once

#include "app/commands.hpp"
#include "keys/model_commands.hpp"

namespace varnel::app {

// The key and model catalogue commands: sync_keys, list_key_groups, list_import_models,
// list_agent_models, copy_api_key, delete_api_key, create_api_key, update_api_key and
// load_workspace_cache.
// `profile_reader` reads the managed Claude Desktop profile for list_agent_models.
void register_keys_commands(CommandRegistry& registry, keys::ManagedProfileReader profile_reader = nullptr);

}  // namespace varnel::app
