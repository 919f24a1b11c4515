#include "auth/session_records.hpp"

#include "util/time.hpp"

namespace varnel::auth {

app::Result<UserSummary> read_user_summary(const util::JsonNode& node) {
    util::RecordReader r(node, "UserSummary", {{"id"}, {"email"}, {"username"}, {"balance"}, {"status"}},
                         util::ArrayForm::accepted);
    UserSummary user;
    r.required("id", user.id);
    r.optional("email", user.email);
    r.optional("username", user.username);
    r.optional("balance", user.balance);
    r.optional("status", user.status);
    if (!r.ok()) return r.error();
    return user;
}

app::Result<TokenBundle> read_token_bundle(const util::JsonNode& node) {
    util::RecordReader r(node, "TokenBundle",
                         {{"accessToken", "access_token"},
                          {"refreshToken", "refresh_token"},
                          {"expiresIn", "expires_in"},
                          {"tokenType", "token_type"},
                          {"scope"}},
                         util::ArrayForm::accepted);
    TokenBundle bundle;
    r.required("accessToken", bundle.access_token);
    r.required("refreshToken", bundle.refresh_token);
    r.optional("expiresIn", bundle.expires_in);
    r.optional("tokenType", bundle.token_type);
    r.optional("scope", bundle.scope);
    if (!r.ok()) return r.error();
    return bundle;
}

app::Result<ExchangeResponse> read_exchange_response(const util::JsonNode& node) {
    util::RecordReader r(node, "ExchangeResponse", {{"token"}, {"tokens"}, {"user"}},
                         util::ArrayForm::accepted);
    ExchangeResponse response;
    r.optional("token", response.token, read_token_bundle);
    r.optional("tokens", response.tokens, read_token_bundle);
    r.optional("user", response.user, read_user_summary);
    if (!r.ok()) return r.error();
    return response;
}

app::Result<RefreshTokens> read_refresh_tokens(const util::JsonNode& node) {
    util::RecordReader r(node, "RefreshTokens",
                         {{"accessToken", "access_token"},
                          {"refreshToken", "refresh_token"},
                          {"expiresIn", "expires_in"},
                          {"tokenType", "token_type"}},
                         util::ArrayForm::accepted);
    RefreshTokens tokens;
    r.required("accessToken", tokens.access_token);
    r.required("refreshToken", tokens.refresh_token);
    r.optional("expiresIn", tokens.expires_in);
    r.optional("tokenType", tokens.token_type);
    if (!r.ok()) return r.error();
    return tokens;
}

nlohmann::ordered_json serialize_user_summary(const UserSummary& user) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = user.id;
    out["email"] = user.email;
    out["username"] = user.username;
    out["balance"] = user.balance;
    out["status"] = user.status;
    return out;
}

nlohmann::ordered_json serialize_session(const Session& session) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accessToken"] = session.access_token;
    out["refreshToken"] = session.refresh_token;
    out["tokenType"] = session.token_type;
    out["expiresAt"] = util::format_rfc3339_utc_z(session.expires_at);
    out["user"] = serialize_user_summary(session.user);
    return out;
}

void write_session_field(nlohmann::ordered_json& out, const std::optional<Session>& session) {
    out["session"] = session ? serialize_session(*session) : nlohmann::ordered_json();
}

}  // namespace varnel::auth
