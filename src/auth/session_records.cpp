#include "auth/session_records.hpp"

#include <vector>

#include "util/time.hpp"

namespace varnel::auth {

namespace {

// The fields a token set and a refresh reply share, in their declared order.
std::vector<util::JsonField> token_fields() {
    return {{"accessToken", "access_token"},
            {"refreshToken", "refresh_token"},
            {"expiresIn", "expires_in"},
            {"tokenType", "token_type"}};
}

// TokenBundle and RefreshTokens name these four members alike.
template <typename Tokens>
void read_token_fields(util::RecordReader& r, Tokens& out) {
    r.required("accessToken", out.access_token);
    r.required("refreshToken", out.refresh_token);
    r.optional("expiresIn", out.expires_in);
    r.optional("tokenType", out.token_type);
}

}  // namespace

base::Result<UserSummary> read_user_summary(const util::JsonNode& node) {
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

base::Result<TokenBundle> read_token_bundle(const util::JsonNode& node) {
    std::vector<util::JsonField> fields = token_fields();
    fields.push_back({"scope"});
    util::RecordReader r(node, "TokenBundle", std::move(fields), util::ArrayForm::accepted);
    TokenBundle bundle;
    read_token_fields(r, bundle);
    r.optional("scope", bundle.scope);
    if (!r.ok()) return r.error();
    return bundle;
}

base::Result<ExchangeResponse> read_exchange_response(const util::JsonNode& node) {
    util::RecordReader r(node, "ExchangeResponse", {{"token"}, {"tokens"}, {"user"}},
                         util::ArrayForm::accepted);
    ExchangeResponse response;
    r.optional("token", response.token, read_token_bundle);
    r.optional("tokens", response.tokens, read_token_bundle);
    r.optional("user", response.user, read_user_summary);
    if (!r.ok()) return r.error();
    return response;
}

base::Result<RefreshTokens> read_refresh_tokens(const util::JsonNode& node) {
    util::RecordReader r(node, "RefreshTokens", token_fields(), util::ArrayForm::accepted);
    RefreshTokens tokens;
    read_token_fields(r, tokens);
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
