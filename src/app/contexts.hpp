#pragma once

// Each subsystem's part of the application state, handed to it as references into `state`;
// valid as long as the state is.

#include "app/state.hpp"
#include "auth/context.hpp"
#include "bridge_setup/context.hpp"
#include "keys/context.hpp"

namespace varnel::app {

// Sign-out forgets the detected clients under detected_clients_lock, inside the session's write
// lock (the lock order of state.hpp).
auth::AuthContext auth_context(AppState& state);
keys::KeysContext keys_context(AppState& state);
bridge_setup::BridgeSetupContext bridge_setup_context(AppState& state);

}  // namespace varnel::app
