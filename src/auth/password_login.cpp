#include "auth/password_login.hpp"

#include "auth/relay_body.hpp"
#include "auth/session_records.hpp"
#include "auth/session_store.hpp"
#include "relay/api.hpp"
#include "relay/endpoints.hpp"
#include "util/text.hpp"

namespace varnel::auth {

namespace {

constexpr const char* invalid_code_message = "请输入有效的 6 位验证码。";

base::Result<LoginResponse> send_login(const AuthContext& context, const char* path,
                                       nlohmann::ordered_json body) {
    relay::RelayRequest request;
    request.method = "POST";
    request.path = path;
    request.json_body = json_body_text(body);
    return relay::send_relay_request_as<LoginResponse>(*context.api_client, context.endpoints->api_base,
                                                       request, read_login_response);
}

bool is_six_ascii_digits(const std::string& code) {
    if (code.size() != 6) return false;
    for (char c : code) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

base::Result<LoginResponse> read_login_response(const util::JsonNode& node) {
    util::RecordReader r(node, "LoginResponse",
                         {{"accessToken", "access_token"},
                          {"refreshToken", "refresh_token"},
                          {"expiresIn", "expires_in"},
                          {"tokenType", "token_type"},
                          {"user"},
                          {"requires2fa", "requires_2fa"},
                          {"tempToken", "temp_token"},
                          {"userEmailMasked", "user_email_masked"}},
                         util::ArrayForm::accepted);
    LoginResponse response;
    r.optional("accessToken", response.access_token);
    r.optional("refreshToken", response.refresh_token);
    r.optional("expiresIn", response.expires_in);
    r.optional("tokenType", response.token_type);
    r.optional("user", response.user, read_user_summary);
    r.optional("requires2fa", response.requires_2fa);
    r.optional("tempToken", response.temp_token);
    r.optional("userEmailMasked", response.user_email_masked);
    if (!r.ok()) return r.error();
    return response;
}

base::Result<Session> session_from_login_response(LoginResponse response) {
    if (!response.user) {
        return base::new_command_error(base::ErrorCode::session, "authentication response omitted the user");
    }
    if (util::is_blank(response.access_token) || util::is_blank(response.refresh_token)) {
        return base::new_command_error(base::ErrorCode::session, "authentication response omitted tokens");
    }
    TokenBundle bundle;
    bundle.access_token = std::move(response.access_token);
    bundle.refresh_token = std::move(response.refresh_token);
    bundle.expires_in = response.expires_in;
    bundle.token_type =
        util::is_blank(response.token_type) ? default_token_type() : std::move(response.token_type);
    return session_from_tokens(std::move(bundle), std::move(*response.user));
}

base::Result<nlohmann::ordered_json> password_login(const AuthContext& context, const std::string& email,
                                                    const std::string& password) {
    const std::uint64_t generation = session_generation(context.session);
    base::Result<LoginResponse> response =
        send_login(context, "auth/login",
                   nlohmann::ordered_json{{"email", util::trimmed(email)}, {"password", password}});
    if (!response) {
        return std::move(response).error();
    }

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (response->requires_2fa) {
        if (!response->temp_token || util::is_blank(*response->temp_token)) {
            return base::new_command_error(base::ErrorCode::session,
                                           "two-factor login response omitted temporary token");
        }
        out["authenticated"] = false;
        out["requires2fa"] = true;
        out["tempToken"] = *response->temp_token;
        if (response->user_email_masked) {
            out["userEmailMasked"] = *response->user_email_masked;
        }
        return out;
    }

    base::Result<Session> session =
        persist_built_session(context, session_from_login_response(std::move(response).value()), generation);
    if (!session) {
        return std::move(session).error();
    }
    out["authenticated"] = true;
    out["requires2fa"] = false;
    out["session"] = serialize_session(*session);
    return out;
}

base::Result<nlohmann::ordered_json> password_login_2fa(const AuthContext& context,
                                                        const std::string& temp_token,
                                                        const std::string& totp_code) {
    const std::uint64_t generation = session_generation(context.session);
    const std::string token = util::trimmed(temp_token);
    const std::string code = util::trimmed(totp_code);
    if (token.empty() || !is_six_ascii_digits(code)) {
        return base::new_command_error(base::ErrorCode::session, invalid_code_message);
    }
    base::Result<LoginResponse> response = send_login(
        context, "auth/login/2fa", nlohmann::ordered_json{{"temp_token", token}, {"totp_code", code}});
    if (!response) {
        return std::move(response).error();
    }
    base::Result<Session> session =
        persist_built_session(context, session_from_login_response(std::move(response).value()), generation);
    if (!session) {
        return std::move(session).error();
    }
    return serialize_session(*session);
}

}  // namespace varnel::auth
