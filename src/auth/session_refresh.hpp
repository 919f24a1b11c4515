#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "auth/session.hpp"
#include "base/errors.hpp"

namespace varnel::auth {

// auth/refresh with the given token, then auth/me with the new access token. Stores nothing, except
// when the user step fails after the relay issued a new refresh token in place of the spent one:
// that one is kept (with keep_refresh_token, under `generation`), or the next start could not restore.
// Failures: "session_error" "session refresh failed" (retryable) for the refresh step,
// "session_error" "The saved session is no longer valid." for the user step.
base::Result<Session> refresh_session_tokens(const AuthContext& context, const std::string& refresh_token,
                                             std::uint64_t generation);

// The refresh with the stored refresh token, the result stored with persist_session. `generation`
// is the session generation read when the calling command began.
base::Result<Session> restore_stored_session(const AuthContext& context, std::uint64_t generation);

// Renews the current session and stores the result: the refresh token in memory first and, when
// the relay refuses it (a failed user step may have spent it), the stored one, which holds the
// token the relay issued in its place. Without a session in memory, the stored token alone.
base::Result<Session> renew_current_session(const AuthContext& context);

// Command bodies: the Session object, or null (restore only) when the restore failed with
// "session_error".
base::Result<nlohmann::ordered_json> restore_session(const AuthContext& context);
base::Result<nlohmann::ordered_json> refresh_session_user(const AuthContext& context);

}  // namespace varnel::auth
