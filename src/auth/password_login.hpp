#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "auth/session.hpp"
#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

// The data of auth/login and auth/login/2fa.
struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type;
    std::optional<UserSummary> user;
    bool requires_2fa = false;
    std::optional<std::string> temp_token;
    std::optional<std::string> user_email_masked;
};
base::Result<LoginResponse> read_login_response(const util::JsonNode& node);

// The user first, then both tokens not blank; a blank token type becomes "Bearer".
base::Result<Session> session_from_login_response(LoginResponse response);

// Command bodies. password_login answers {authenticated, requires2fa, tempToken?,
// userEmailMasked?, session?}; password_login_2fa answers the Session object.
base::Result<nlohmann::ordered_json> password_login(const AuthContext& context, const std::string& email,
                                                    const std::string& password);
base::Result<nlohmann::ordered_json> password_login_2fa(const AuthContext& context,
                                                        const std::string& temp_token,
                                                        const std::string& totp_code);

}  // namespace varnel::auth
