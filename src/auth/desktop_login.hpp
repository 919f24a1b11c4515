#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/errors.hpp"
#include "relay/api.hpp"
#include "util/json_record.hpp"

namespace varnel::auth {

inline constexpr const char* desktop_flows_path = "auth/desktop/flows";

struct PkcePair {
    std::string verifier;   // 64 characters of the URL-safe base64 alphabet
    std::string challenge;  // unpadded URL-safe base64 of the verifier's SHA-256
};

// Fails with "session_error" "secure random generation failed" when no randomness is available.
base::Result<PkcePair> generate_pkce_pair();

// COMPUTERNAME, else HOSTNAME (each trimmed, when set, UTF-8 and not blank), else the system's
// host name, else "desktop".
std::string desktop_device_name();

// The data of the flow creation.
struct DesktopFlowResponse {
    std::string flow_id;
    std::string user_code;
    std::string verification_path;
    std::int64_t expires_in = 0;
    std::int64_t poll_interval = 0;
};
base::Result<DesktopFlowResponse> read_desktop_flow_response(const util::JsonNode& node);

// The envelope of a flow-creation reply body with its data read as DesktopFlowResponse; nullopt
// when the body is unreadable.
std::optional<relay::ApiEnvelope> parse_desktop_flow_envelope(std::string_view body);

// The browser URL of a verification path on the site; https on the site's own origin only.
base::Result<std::string> resolve_verification_url(const std::string& path, const std::string& site_base);

// A relay without the desktop sign-in service: "network_error" naming HTTP 404 or 405, or
// "desktop login service unavailable".
bool is_desktop_login_unavailable(const base::CommandError& error);

// Command bodies. start answers {flowId, userCode, verificationUrl, expiresIn, pollInterval};
// cancel answers whether a flow was pending.
base::Result<nlohmann::ordered_json> start_desktop_login(const AuthContext& context);
bool cancel_desktop_login(const AuthContext& context);

}  // namespace varnel::auth
