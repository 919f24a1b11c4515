#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "auth/session.hpp"
#include "base/errors.hpp"

namespace varnel::auth {

// The session generation: read it when an operation that may end in persist_session begins.
// Sign-out raises it, so such an operation that began before a sign-out cannot store its session.
std::uint64_t session_generation(const SessionSlot& session);

// expiresAt = now + the bundle's lifetime (3600 s when below 1; capped at the latest time the
// clock type holds); an empty token type becomes "Bearer"; the scope is dropped.
Session session_from_tokens(TokenBundle bundle, UserSummary user);

// Stores the refresh token under "session/refresh-token" in the current storage mode and makes
// the session the current one, both under the session's write lock and only while the
// generation is still `generation` (else "session_error" "The local session is unavailable.").
// A store failure is returned unchanged and nothing changes.
base::Status persist_session(const AuthContext& context, Session session, std::uint64_t generation);
// The same with the generation of this moment.
base::Status persist_session(const AuthContext& context, Session session);
// Stores only the refresh token, the same way, leaving the current session as it is: for a token
// the relay has issued in place of a spent one when no session could be built with it.
base::Status keep_refresh_token(const AuthContext& context, const std::string& refresh_token,
                                std::uint64_t generation);
// persist_session() of a session just built, answering it once stored; a failure to build it
// is passed on unchanged.
base::Result<Session> persist_built_session(const AuthContext& context, base::Result<Session> built,
                                            std::uint64_t generation);

// A copy of the current access token, or "session_error" "The local session is unavailable.".
base::Result<std::string> require_access_token(const SessionSlot& session);

// A copy of the current session, if any.
std::optional<Session> current_session(const SessionSlot& session);

// "session_error", "The local session is unavailable.", not retryable.
base::CommandError session_unavailable_error();

}  // namespace varnel::auth
