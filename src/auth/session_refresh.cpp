#include "auth/session_refresh.hpp"

#include "app/api.hpp"
#include "app/credential_store.hpp"
#include "app/endpoints.hpp"
#include "auth/relay_body.hpp"
#include "auth/session_records.hpp"
#include "auth/session_store.hpp"

namespace varnel::auth {

namespace {

constexpr const char* refresh_failed_message = "session refresh failed";

app::Result<nlohmann::ordered_json> session_answer(const app::Result<Session>& session) {
    if (!session) {
        return session.error();
    }
    return serialize_session(*session);
}

}  // namespace

app::Result<Session> refresh_session_tokens(const app::AppState& state, const std::string& refresh_token) {
    const std::string api_base = state.endpoints->api_base;

    app::RelayRequest refresh;
    refresh.method = "POST";
    refresh.path = "auth/refresh";
    refresh.json_body = json_body_text(nlohmann::ordered_json{{"refresh_token", refresh_token}});
    app::Result<RefreshTokens> tokens =
        app::send_relay_request_as<RefreshTokens>(*state.api_client, api_base, refresh, read_refresh_tokens);
    if (!tokens) {
        app::CommandError error = app::new_command_error(app::error_code::session, refresh_failed_message);
        error.retryable = true;
        return error;
    }

    app::RelayRequest me;
    me.path = "auth/me";
    me.bearer_token = tokens->access_token;
    app::Result<UserSummary> user =
        app::send_relay_request_as<UserSummary>(*state.api_client, api_base, me, read_user_summary);
    if (!user) {
        return app::new_command_error(app::error_code::session, "The saved session is no longer valid.");
    }

    TokenBundle bundle;
    bundle.access_token = std::move(tokens->access_token);
    bundle.refresh_token = tokens->refresh_token.empty() ? refresh_token : std::move(tokens->refresh_token);
    bundle.expires_in = tokens->expires_in;
    bundle.token_type = std::move(tokens->token_type);
    return session_from_tokens(std::move(bundle), std::move(user).value());
}

app::Result<Session> restore_stored_session(app::AppState& state, std::uint64_t generation) {
    const app::SecureStorageMode mode = app::current_secure_storage_mode(state);
    app::Result<std::optional<std::string>> stored = app::load_credential(refresh_token_account, mode);
    if (!stored) {
        return std::move(stored).error();
    }
    if (!stored->has_value()) {
        return session_unavailable_error();
    }
    return persist_built_session(state, refresh_session_tokens(state, **stored), generation);
}

app::Result<nlohmann::ordered_json> restore_session(app::AppState& state) {
    app::Result<Session> session = restore_stored_session(state, session_generation(state));
    if (!session) {
        if (session.error().code == app::error_code::session) {
            return nlohmann::ordered_json();
        }
        return std::move(session).error();
    }
    return serialize_session(*session);
}

app::Result<nlohmann::ordered_json> refresh_session_user(app::AppState& state) {
    const std::uint64_t generation = session_generation(state);
    const std::optional<Session> current = current_session(state);
    if (!current) {
        return session_answer(restore_stored_session(state, generation));
    }
    app::Result<Session> refreshed = refresh_session_tokens(state, current->refresh_token);
    if (!refreshed && refreshed.error().message == refresh_failed_message) {
        // One more attempt with the stored token, which another refresh may have renewed.
        return session_answer(restore_stored_session(state, generation));
    }
    return session_answer(persist_built_session(state, std::move(refreshed), generation));
}

}  // namespace varnel::auth
