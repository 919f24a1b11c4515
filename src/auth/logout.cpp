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

void logout(const AuthContext& context) {
    // Raising the generation first keeps a sign-in or refresh that is still under way from
    // storing its session once this sign-out has begun.
    std::optional<std::string> access_token;
    {
        std::unique_lock lock(context.session.lock);
        ++context.session.generation;
        if (context.session.current) {
            access_token = context.session.current->access_token;
        }
    }

    if (access_token) {
        relay::RelayRequest request;
        request.method = "POST";
        request.path = "auth/logout";
        request.json_body = "{}";
        request.bearer_token = *access_token;
        // The relay's answer changes nothing: the program signs out either way.
        (void)relay::send_relay_request(*context.api_client, context.endpoints->api_base, request);
    }

    const relay::SecureStorageMode mode = current_secure_storage_mode(context.storage_mode);

    // The stores are cleared under the session's write lock, where persist_session writes them:
    // a sign-in that stored its token since the first step is either removed here or, coming
    // later, refused by the raised generation.
    std::unique_lock lock(context.session.lock);
    ++context.session.generation;
    if (mode == relay::SecureStorageMode::secure) {
        relay::delete_system_credential(refresh_token_account);
    }
    (void)relay::delete_local_credential(refresh_token_account);
    context.session.current.reset();
    if (context.clear_detected_clients) {
        context.clear_detected_clients();
    }
}

}  // namespace varnel::auth
