#include "auth/session_store.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "relay/credential_store.hpp"
#include "util/time.hpp"

namespace varnel::auth {

namespace {
constexpr std::int64_t default_lifetime_seconds = 3600;
}

std::uint64_t session_generation(const SessionSlot& session) {
    std::shared_lock lock(session.lock);
    return session.generation;
}

base::CommandError session_unavailable_error() {
    return base::new_command_error(base::ErrorCode::session, "The local session is unavailable.");
}

Session session_from_tokens(TokenBundle bundle, UserSummary user) {
    const std::int64_t lifetime = bundle.expires_in >= 1 ? bundle.expires_in : default_lifetime_seconds;
    const UtcTime now = util::utc_now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(UtcTime::max() - now).count();

    Session session;
    session.access_token = std::move(bundle.access_token);
    session.refresh_token = std::move(bundle.refresh_token);
    session.token_type = bundle.token_type.empty() ? default_token_type() : std::move(bundle.token_type);
    session.expires_at = lifetime < room ? now + std::chrono::seconds(lifetime) : UtcTime::max();
    session.user = std::move(user);
    return session;
}

namespace {

// Called under the session's write lock, so that a sign-out, which raises the generation under the
// same lock, either comes first and wins or clears what was stored.
base::Status store_refresh_token_locked(const AuthContext& context, relay::SecureStorageMode mode,
                                        const std::string& refresh_token, std::uint64_t generation) {
    if (context.session.generation != generation) {
        return session_unavailable_error();
    }
    return relay::save_credential(refresh_token_account, refresh_token, mode, context.keyring);
}

}  // namespace

base::Status persist_session(const AuthContext& context, Session session, std::uint64_t generation) {
    const relay::SecureStorageMode mode = current_secure_storage_mode(context.storage_mode);
    std::unique_lock lock(context.session.lock);
    base::Status stored = store_refresh_token_locked(context, mode, session.refresh_token, generation);
    if (!stored) {
        return stored;
    }
    context.session.current = std::move(session);
    return {};
}

base::Status keep_refresh_token(const AuthContext& context, const std::string& refresh_token,
                                std::uint64_t generation) {
    const relay::SecureStorageMode mode = current_secure_storage_mode(context.storage_mode);
    std::unique_lock lock(context.session.lock);
    return store_refresh_token_locked(context, mode, refresh_token, generation);
}

base::Status persist_session(const AuthContext& context, Session session) {
    return persist_session(context, std::move(session), session_generation(context.session));
}

base::Result<Session> persist_built_session(const AuthContext& context, base::Result<Session> built,
                                            std::uint64_t generation) {
    if (!built) {
        return built;
    }
    base::Status persisted = persist_session(context, *built, generation);
    if (!persisted) {
        return std::move(persisted).error();
    }
    return built;
}

base::Result<std::string> require_access_token(const SessionSlot& session) {
    std::shared_lock lock(session.lock);
    if (!session.current) {
        return session_unavailable_error();
    }
    return session.current->access_token;
}

std::optional<Session> current_session(const SessionSlot& session) {
    std::shared_lock lock(session.lock);
    return session.current;
}

}  // namespace varnel::auth
