#include "auth/desktop_login.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "auth/relay_body.hpp"
#include "relay/endpoints.hpp"
#include "relay/local_store.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace varnel::auth {

namespace {

constexpr std::size_t verifier_random_bytes = 64;
constexpr std::size_t shortest_verifier = 43;
constexpr const char* url_safe_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

base::CommandError session_error(std::string message) {
    return base::new_command_error(base::ErrorCode::session, std::move(message));
}

std::optional<std::string> usable_name(const char* value) {
    if (value == nullptr || !util::is_valid_utf8(value)) {
        return std::nullopt;
    }
    std::string name = util::trimmed(value);
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

// "scheme://host" as the URL parser gives them; the port is left out on purpose.
std::string origin_text(const util::Url& url) {
    return url.scheme + "://" + url.host.value_or("");
}

// The flow's expiry; a lifetime beyond the clock's range is capped rather than wrapped.
UtcTime expiry_after(std::int64_t lifetime_seconds) {
    const UtcTime now = util::utc_now();
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(UtcTime::max() - now).count();
    return lifetime_seconds < room ? now + std::chrono::seconds(lifetime_seconds) : UtcTime::max();
}

void append_unavailable_log_line(const std::string& target, const std::string& message) {
    const std::filesystem::path folder = relay::app_data_dir() / "logs";
    if (!util::create_private_dir(folder)) {
        return;
    }
    const std::string line = util::format_rfc3339_utc(util::utc_now()) +
                             " desktop login failed target=" + target + " message=" + message + "\n";
    // Only a regular file takes the line: a FIFO or a link there is left alone, never waited on.
    base::Result<util::OpenFile> log =
        util::open_regular_file(folder / "desktop-login.log", util::FileOpening::append);
    if (!log) {
        return;
    }
    const ssize_t written = ::write(log->get(), line.data(), line.size());
    (void)written;
}

base::CommandError unavailable_error(const base::CommandError& error, const std::string& api_base) {
    const std::string target = relay::join_api_path(api_base, desktop_flows_path);
    append_unavailable_log_line(target, error.message);
    return base::new_command_error(error.code, error.message + " (target: " + target + ")");
}

}  // namespace

base::Result<PkcePair> generate_pkce_pair() {
    PkcePair pair;
    if (std::optional<std::string> bytes = util::random_bytes(verifier_random_bytes)) {
        for (unsigned char byte : *bytes) {
            pair.verifier.push_back(url_safe_alphabet[byte & 0x3F]);
        }
    }
    if (pair.verifier.size() < shortest_verifier) {
        return session_error("secure random generation failed");
    }
    pair.challenge = util::base64url_encode(util::digest_bytes(util::sha256(pair.verifier)));
    return pair;
}

std::string desktop_device_name() {
    for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
        if (std::optional<std::string> name = usable_name(std::getenv(variable))) {
            return *name;
        }
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        if (std::optional<std::string> name = usable_name(host)) {
            return *name;
        }
    }
    return "desktop";
}

base::Result<DesktopFlowResponse> read_desktop_flow_response(const util::JsonNode& node) {
    util::RecordReader r(node, "DesktopFlowResponse",
                         {{"flowId", "flow_id"},
                          {"userCode", "user_code"},
                          {"verificationPath", "verification_path"},
                          {"expiresIn", "expires_in"},
                          {"pollInterval", "poll_interval"}},
                         util::ArrayForm::accepted);
    DesktopFlowResponse flow;
    r.required("flowId", flow.flow_id);
    r.required("userCode", flow.user_code);
    r.required("verificationPath", flow.verification_path);
    r.optional("expiresIn", flow.expires_in);
    r.optional("pollInterval", flow.poll_interval);
    if (!r.ok()) return r.error();
    return flow;
}

std::optional<relay::ApiEnvelope> parse_desktop_flow_envelope(std::string_view body) {
    return relay::parse_api_envelope(body, [](const nlohmann::json& data) {
        return read_desktop_flow_response(util::JsonNode(data)).ok();
    });
}

base::Result<std::string> resolve_verification_url(const std::string& path, const std::string& site_base) {
    std::string candidate;
    if (path.size() >= 4 && path.compare(0, 4, "http") == 0) {
        candidate = path;
    } else if (!path.empty() && path.front() == '/') {
        candidate = site_base + path;
    } else {
        candidate = site_base + "/" + path;
    }

    const std::optional<util::Url> url = util::parse_url(candidate);
    if (!url) {
        return session_error("invalid verification URL: " + candidate);
    }
    const std::optional<util::Url> site = util::parse_url(site_base);
    const std::string site_origin = site ? origin_text(*site) : site_base;
    if (url->scheme != "https" || origin_text(*url) != site_origin) {
        return session_error("invalid verification URL origin");
    }
    return util::serialize_url(*url);
}

bool is_desktop_login_unavailable(const base::CommandError& error) {
    if (error.code != base::ErrorCode::network) {
        return false;
    }
    const std::string& message = error.message;
    return message.find("HTTP 404") != std::string::npos || message.find("HTTP 405") != std::string::npos ||
           message.find("desktop login service unavailable") != std::string::npos;
}

base::Result<nlohmann::ordered_json> start_desktop_login(const AuthContext& context) {
    const relay::Endpoints endpoints = *context.endpoints;

    base::Result<PkcePair> pkce = generate_pkce_pair();
    if (!pkce) {
        return std::move(pkce).error();
    }
    const std::string device_name = desktop_device_name();

    relay::RelayRequest request;
    request.method = "POST";
    request.path = desktop_flows_path;
    request.json_body = json_body_text(nlohmann::ordered_json{{"code_challenge", pkce->challenge},
                                                              {"code_challenge_method", "S256"},
                                                              {"device_name", device_name}});
    base::Result<DesktopFlowResponse> flow = relay::send_relay_request_as<DesktopFlowResponse>(
        *context.api_client, endpoints.api_base, request, read_desktop_flow_response);
    if (!flow) {
        if (is_desktop_login_unavailable(flow.error())) {
            return unavailable_error(flow.error(), endpoints.api_base);
        }
        return std::move(flow).error();
    }

    if (util::is_blank(flow->flow_id)) {
        return session_error("desktop login flow ID is invalid");
    }
    if (util::is_blank(flow->user_code)) {
        return session_error("desktop login pairing code is invalid");
    }
    if (flow->expires_in < 1 || flow->poll_interval < 1) {
        return session_error("desktop login timing values are invalid");
    }

    base::Result<std::string> verification_url =
        resolve_verification_url(flow->verification_path, endpoints.site_base);
    if (!verification_url) {
        return std::move(verification_url).error();
    }

    {
        std::lock_guard lock(context.desktop_login.lock);
        // A flow that is replaced is cancelled, so that a poll still holding it cannot sign in.
        if (context.desktop_login.flow) {
            context.desktop_login.flow->cancel_flag->store(true);
        }
        PendingDesktopFlow pending;
        pending.flow_id = flow->flow_id;
        pending.code_verifier = pkce->verifier;
        pending.device_name = device_name;
        pending.poll_interval = flow->poll_interval;
        pending.expires_at = expiry_after(flow->expires_in);
        context.desktop_login.flow = std::move(pending);
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["flowId"] = flow->flow_id;
    out["userCode"] = flow->user_code;
    out["verificationUrl"] = *verification_url;
    out["expiresIn"] = flow->expires_in;
    out["pollInterval"] = flow->poll_interval;
    return out;
}

bool cancel_desktop_login(const AuthContext& context) {
    std::lock_guard lock(context.desktop_login.lock);
    const bool pending = context.desktop_login.flow.has_value();
    if (pending) {
        context.desktop_login.flow->cancel_flag->store(true);
    }
    context.desktop_login.flow.reset();
    return pending;
}

}  // namespace varnel::auth
