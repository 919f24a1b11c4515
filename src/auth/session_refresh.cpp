#include "auth/session_refresh.hpp"

#include "auth/relay_body.hpp"
#include "auth/session_records.hpp"
#include "auth/session_store.hpp"
#include "relay/api.hpp"
#include "relay/credential_store.hpp"
#include "relay/endpoints.hpp"

namespace varnel::auth {

namespace {

constexpr const char* refresh_failed_message = "session refresh failed";

base::Result<nlohmann::ordered_json> session_answer(const base::Result<Session>& session) {
    if (!session) {
        return session.error();
    }
    return serialize_session(*session);
}

}  // namespace

base::Result<Session> refresh_session_tokens(const AuthContext& context, const std::string& refresh_token,
                                             std::uint64_t generation) {
    const std::string api_base = context.endpoints->api_base;

    relay::RelayRequest refresh;
    refresh.method = "POST";
    refresh.path = "auth/refresh";
    refresh.json_body = json_body_text(nlohmann::ordered_json{{"refresh_token", refresh_token}});
    base::Result<RefreshTokens> tokens = relay::send_relay_request_as<RefreshTokens>(
        *context.api_client, api_base, refresh, read_refresh_tokens);
    if (!tokens) {
        base::CommandError error = base::new_command_error(base::ErrorCode::session, refresh_failed_message);
        error.retryable = true;
        return error;
    }

    relay::RelayRequest me;
    me.path = "auth/me";
    me.bearer_token = tokens->access_token;
    base::Result<UserSummary> user =
        relay::send_relay_request_as<UserSummary>(*context.api_client, api_base, me, read_user_summary);
    if (!user) {
        if (!tokens->refresh_token.empty() && tokens->refresh_token != refresh_token) {
            // Best effort: the failure below is the answer either way.
            (void)keep_refresh_token(context, tokens->refresh_token, generation);
        }
        return base::new_command_error(base::ErrorCode::session, "The saved session is no longer valid.");
    }

    TokenBundle bundle;
    bundle.access_token = std::move(tokens->access_token);
    bundle.refresh_token = tokens->refresh_token.empty() ? refresh_token : std::move(tokens->refresh_token);
    bundle.expires_in = tokens->expires_in;
    bundle.token_type = std::move(tokens->token_type);
    return session_from_tokens(std::move(bundle), std::move(user).value());
}

base::Result<Session> restore_stored_session(const AuthContext& context, std::uint64_t generation) {
    const relay::SecureStorageMode mode = current_secure_storage_mode(context.storage_mode);
    base::Result<std::optional<std::string>> stored =
        relay::load_credential(refresh_token_account, mode, context.keyring);
    if (!stored) {
        return std::move(stored).error();
    }
    if (!stored->has_value()) {
        return session_unavailable_error();
    }
    return persist_built_session(context, refresh_session_tokens(context, **stored, generation), generation);
}

base::Result<nlohmann::ordered_json> restore_session(const AuthContext& context) {
    base::Result<Session> session = restore_stored_session(context, session_generation(context.session));
    if (!session) {
        if (session.error().code == base::ErrorCode::session) {
            return nlohmann::ordered_json();
        }
        return std::move(session).error();
    }
    return serialize_session(*session);
}

base::Result<Session> renew_current_session(const AuthContext& context) {
    const std::uint64_t generation = session_generation(context.session);
    const std::optional<Session> current = current_session(context.session);
    if (!current) {
        return restore_stored_session(context, generation);
    }
    base::Result<Session> refreshed = refresh_session_tokens(context, current->refresh_token, generation);
    if (!refreshed && refreshed.error().message == refresh_failed_message) {
        // One more attempt with the stored token, which another refresh may have renewed.
        return restore_stored_session(context, generation);
    }
    return persist_built_session(context, std::move(refreshed), generation);
}

base::Result<nlohmann::ordered_json> refresh_session_user(const AuthContext& context) {
    return session_answer(renew_current_session(context));
}

}  // namespace varnel::auth
