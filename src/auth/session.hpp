#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::auth {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The credential-store account of the session's refresh token.
inline constexpr const char* refresh_token_account = "session/refresh-token";

inline const char* default_token_type() {
    return "Bearer";
}

// The relay's description of the signed-in user.
struct UserSummary {
    std::int64_t id = 0;
    std::string email;
    std::string username;
    double balance = 0;
    std::string status;
};

// A token set as the relay hands it out (sign-in poll, exchange, password sign-in).
struct TokenBundle {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type = default_token_type();
    std::optional<std::string> scope;
};

// The data of the desktop-flow exchange; the consumer takes `token`, else `tokens`.
struct ExchangeResponse {
    std::optional<TokenBundle> token;
    std::optional<TokenBundle> tokens;
    std::optional<UserSummary> user;
};

// The data of the relay's refresh reply.
struct RefreshTokens {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
    std::string token_type = default_token_type();
};

// The signed-in session; held in memory only, the refresh token also in the credential store.
struct Session {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    UtcTime expires_at{};
    UserSummary user;
};

}  // namespace varnel::auth
