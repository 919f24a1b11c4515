#include "app/contexts.hpp"

#include <mutex>

namespace varnel::app {

namespace {

auth::SessionSlot session_slot(AppState& state) {
    return auth::SessionSlot{state.session_lock, state.session, state.session_generation};
}

}  // namespace

auth::AuthContext auth_context(AppState& state) {
    return auth::AuthContext{
        state.endpoints,
        state.api_client,
        session_slot(state),
        auth::DesktopLoginSlot{state.desktop_login_lock, state.desktop_login},
        auth::StorageModeSlot{state.secure_storage_mode_lock, state.secure_storage_mode},
        [&state] {
            std::lock_guard clients(state.detected_clients_lock);
            state.detected_clients.clear();
        },
    };
}

keys::KeysContext keys_context(AppState& state) {
    return keys::KeysContext{state.endpoints, state.api_client, session_slot(state), state.bridge};
}

bridge_setup::BridgeSetupContext bridge_setup_context(AppState& state) {
    return bridge_setup::BridgeSetupContext{session_slot(state), state.bridge};
}

}  // namespace varnel::app
