#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "auth/session.hpp"
#include "base/errors.hpp"

namespace varnel::auth {

// auth/refresh with the given token, then auth/me with the new access token. Stores nothing.
// Failures: "session_error" "session refresh failed" (retryable) for the refresh step,
// "session_error" "The saved session is no longer valid." for the user step.
base::Result<Session> refresh_session_tokens(const app::AppState& state, const std::string& refresh_token);

// The refresh with the stored refresh token, the result stored with persist_session. `generation`
// is the session generation read when the calling command began.
base::Result<Session> restore_stored_session(app::AppState& state, std::uint64_t generation);

// Command bodies: the Session object, or null (restore only) when the restore failed with
// "session_error".
base::Result<nlohmann::ordered_json> restore_session(app::AppState& state);
base::Result<nlohmann::ordered_json> refresh_session_user(app::AppState& state);

}  // namespace varnel::auth
