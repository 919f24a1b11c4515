#pragma once

#include <functional>

#include "app/commands.hpp"
#include "model_sync/context.hpp"

namespace varnel::app {

using ModelSyncContextOf = std::function<model_sync::ModelSyncContext(AppState&)>;

// sync_models_now, set_model_sync_options, get_model_sync_status, detect_desktop_version and
// cleanup_duplicate_user_install.
void register_model_sync_commands(CommandRegistry& registry, ModelSyncContextOf context_of);

// The model sync's part of the state, with the relay's own gateway as the only one a key goes to.
model_sync::ModelSyncContext model_sync_context(AppState& state);

}  // namespace varnel::app
