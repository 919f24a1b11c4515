#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

// Readers of the relay's records (strict: see util/json_record). Each also accepts the array form.
base::Result<UserSummary> read_user_summary(const util::JsonNode& node);
base::Result<TokenBundle> read_token_bundle(const util::JsonNode& node);
base::Result<ExchangeResponse> read_exchange_response(const util::JsonNode& node);
base::Result<RefreshTokens> read_refresh_tokens(const util::JsonNode& node);

// {id, email, username, balance, status}
nlohmann::ordered_json serialize_user_summary(const UserSummary& user);
// {accessToken, refreshToken, tokenType, expiresAt, user}; expiresAt in RFC 3339 UTC with "Z".
nlohmann::ordered_json serialize_session(const Session& session);
// The member "session": the session's object, or null.
void write_session_field(nlohmann::ordered_json& out, const std::optional<Session>& session);

}  // namespace varnel::auth
