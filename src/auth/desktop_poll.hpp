#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "auth/session.hpp"
#include "base/errors.hpp"
#include "relay/endpoints.hpp"
#include "util/http_client.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

inline constexpr const char* desktop_unavailable_message =
    "桌面授权服务尚未启用，请先在Varnel Corvane 完成服务端升级。";

// The data of the flow query.
struct DesktopPollResponse {
    std::string status;
    std::optional<TokenBundle> token;  // "token" or "tokens"
    std::optional<UserSummary> user;
    std::optional<std::string> reason;
    std::optional<std::int64_t> poll_interval;
};
base::Result<DesktopPollResponse> read_desktop_poll_response(const util::JsonNode& node);

// Collects the tokens of an authenticated flow with the PKCE verifier. Stores nothing.
base::Result<std::pair<TokenBundle, UserSummary>> exchange_desktop_flow(const relay::Endpoints& endpoints,
                                                                        const util::HttpClient& client,
                                                                        const std::string& flow_id,
                                                                        const std::string& code_verifier,
                                                                        const std::string& device_name);

// Command body: {status, session?, message?, pollInterval?, retryable}. Fails only when the
// exchange or the storing of an authenticated session fails.
base::Result<nlohmann::ordered_json> poll_desktop_login(const AuthContext& context);

}  // namespace varnel::auth
