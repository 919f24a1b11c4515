#include "auth/logout.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/session.hpp"
#include "relay/api.hpp"
#include "relay/credential_store.hpp"
#include "relay/endpoints.hpp"

namespace varnel::auth {

void logout(app::AppState& state) {
    // Raising the generation first keeps a sign-in or refresh that is still under way from
    // storing its session once this sign-out has begun.
    std::optional<std::string> access_token;
    {
        std::unique_lock lock(state.session_lock);
        ++state.session_generation;
        if (state.session) {
            access_token = state.session->access_token;
        }
    }

    if (access_token) {
        relay::RelayRequest request;
        request.method = "POST";
        request.path = "auth/logout";
        request.json_body = "{}";
        request.bearer_token = *access_token;
        // The relay's answer changes nothing: the program signs out either way.
        (void)relay::send_relay_request(*state.api_client, state.endpoints->api_base, request);
    }

    const relay::SecureStorageMode mode = app::current_secure_storage_mode(state);

    // The stores are cleared under the session's write lock, where persist_session writes them:
    // a sign-in that stored its token since the first step is either removed here or, coming
    // later, refused by the raised generation.
    std::unique_lock lock(state.session_lock);
    ++state.session_generation;
    if (mode == relay::SecureStorageMode::secure) {
        relay::delete_system_credential(refresh_token_account);
    }
    (void)relay::delete_local_credential(refresh_token_account);
    state.session.reset();
    std::lock_guard clients(state.detected_clients_lock);
    state.detected_clients.clear();
}

}  // namespace varnel::auth
