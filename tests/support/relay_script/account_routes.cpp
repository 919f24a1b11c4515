/*
 * Answers the account calls of the fake relay: password sign-in with an optional second factor,
 * token refresh and logout, public settings, and the pairing of a device. The handlers keep
 * nothing themselves; users, tokens and pairing flows live in the RelayWorld passed to each.
 * Pairing runs start, poll, exchange: the start stores the code challenge, a poll scripted as
 * "authenticated" approves the flow, and the exchange hands out tokens once the verifier matches.
 * A script can instead deliver the tokens in the poll, which closes the flow to any exchange.
 */
#include <algorithm>

#include <openssl/evp.h>

#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

constexpr const char* kApi = "/api/v1/";
constexpr const char* kWrongCredentials = "Invalid email or password";
constexpr const char* kWrongCode = "Invalid verification code";
constexpr const char* kSecondFactorExpired = "Two-factor session expired, please sign in again";
constexpr const char* kUnauthorized = "Unauthorized";
constexpr const char* kPairingMissing = "Not Found";

std::string api(const std::string& path) {
    return kApi + path;
}

// A missing member, one that is no string and a body that is no object all read as "", since
// find() on a non-object gives end(). Handlers can therefore compare the result without checking
// the body first.
std::string text_member(const json& body, const char* name) {
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string masked_email(const std::string& email) {
    const std::size_t at = email.find('@');
    if (at == std::string::npos || at == 0) return "***";
    return email.substr(0, 1) + "***" + email.substr(at);
}

json token_json(const RelayWorld& world, const IssuedTokens& tokens) {
    return {{"access_token", tokens.access_token},
            {"refresh_token", tokens.refresh_token},
            {"expires_in", world.scenario().access_token_lifetime},
            {"token_type", "Bearer"}};
}

// Issues a new token pair on every call, so it must run only after all checks of the sign-in have
// passed.
json signed_in_json(RelayWorld& world, const ScriptUser& user) {
    json data = token_json(world, world.issue_tokens(user.id));
    data["user"] = user_json(user);
    return data;
}

// SHA-256 of the text in URL-safe base64 without padding: the S256 challenge of a verifier.
std::string s256_challenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock appends: a
    // 32-byte digest needs 4 * 11 + 1 = 45.
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    // The returned length leaves out the NUL: 44 characters here, of which the last is "="
    // padding, so 43 remain after the loop below.
    encoded.resize(static_cast<std::size_t>(written));
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    std::replace(encoded.begin(), encoded.end(), '+', '-');
    std::replace(encoded.begin(), encoded.end(), '/', '_');
    return encoded;
}

FakeAnswer login(RelayWorld& world, const ReceivedRequest& request) {
    const json body = request.json();
    if (!body.is_object()) return failure(400, "invalid request body");
    // An unknown e-mail and a wrong password get the same answer. The account's status is looked
    // at only afterwards, so a disabled account shows itself only to the right password.
    ScriptUser* user = world.user_by_email(text_member(body, "email"));
    if (user == nullptr || user->password != text_member(body, "password"))
        return FakeAnswer::json(
            401, {{"code", 401}, {"message", kWrongCredentials}, {"reason", "INVALID_CREDENTIALS"}});
    if (user->status != "active") return failure(403, "This account is disabled");
    // No access or refresh token is issued yet: the temporary token only names the user to
    // second_factor, which finishes the sign-in.
    if (user->two_factor_code) {
        return envelope({{"requires_2fa", true},
                         {"temp_token", world.new_temp_token(user->id)},
                         {"user_email_masked", masked_email(user->email)}});
    }
    return envelope(signed_in_json(world, *user));
}

FakeAnswer second_factor(RelayWorld& world, const ReceivedRequest& request) {
    const json body = request.json();
    const std::string temp_token = text_member(body, "temp_token");
    const std::optional<std::int64_t> user_id = world.second_factor_user(temp_token);
    ScriptUser* user = user_id ? world.user_by_id(*user_id) : nullptr;
    // An unknown temporary token, a user who is gone and a user without a second factor all count
    // as an expired session.
    if (user == nullptr || !user->two_factor_code) return failure(401, kSecondFactorExpired);
    // A wrong code keeps the temporary token: the user may try again.
    if (text_member(body, "totp_code") != *user->two_factor_code) return failure(400, kWrongCode);
    // Forgotten before the tokens are issued, so one temporary token completes one sign-in at
    // most.
    world.forget_temp_token(temp_token);
    return envelope(signed_in_json(world, *user));
}

FakeAnswer refresh(RelayWorld& world, const ReceivedRequest& request) {
    const std::optional<IssuedTokens> tokens =
        world.rotate_refresh_token(text_member(request.json(), "refresh_token"));
    if (!tokens) return failure(401, "Invalid refresh token");
    return envelope(token_json(world, *tokens));
}

FakeAnswer me(RelayWorld& world, const ReceivedRequest& request) {
    ScriptUser* user = world.user_of_access_token(bearer_token(request).value_or(""));
    if (user == nullptr) return failure(401, kUnauthorized);
    return envelope(user_json(*user));
}

// Succeeds without a bearer token too; there is then nothing to revoke.
FakeAnswer logout(RelayWorld& world, const ReceivedRequest& request) {
    if (const std::optional<std::string> token = bearer_token(request)) world.revoke(*token);
    return envelope(json::object());
}

FakeAnswer public_settings(RelayWorld& world, const ReceivedRequest&) {
    return envelope({{"site_name", world.scenario().site_name},
                     {"api_base_url", ""},
                     {"login_agreement_enabled", false},
                     {"login_agreement_mode", ""},
                     {"login_agreement_revision", 0},
                     {"login_agreement_updated_at", ""},
                     {"login_agreement_documents", json::array()}});
}

FakeAnswer start_pairing(RelayWorld& world, const ReceivedRequest& request) {
    // A scenario that scripts no pairings answers as one whose pairing is switched off.
    if (world.scenario().pairing_unavailable || world.scenario().pairings.empty())
        return failure(404, kPairingMissing);
    const json body = request.json();
    const std::string challenge = text_member(body, "code_challenge");
    // 43 is the length of a SHA-256 digest in unpadded base64, which is what s256_challenge
    // produces; any other length could never match in the exchange.
    if (text_member(body, "code_challenge_method") != "S256" || challenge.size() != 43)
        return failure(400, "invalid code challenge");
    const PairingFlow& flow = world.start_flow(challenge, text_member(body, "device_name"));
    const PairingScript& script = world.script_of(flow);
    return envelope({{"flow_id", flow.id},
                     {"user_code", flow.user_code},
                     {"verification_path", "/desktop-auth?user_code=" + flow.user_code},
                     {"expires_in", script.expires_in},
                     {"poll_interval", script.poll_interval}});
}

FakeAnswer poll_pairing(RelayWorld& world, const ReceivedRequest& request) {
    // The flow id is all that follows the route's prefix, taken as it stands.
    const std::string id = request.path.substr(api("auth/desktop/flows/").size());
    PairingFlow* flow = world.flow_by_id(id);
    // Unknown, used up and timed out flows look the same to the client: an expired status in the
    // envelope, not a failure.
    if (flow == nullptr || flow->exchanged || Clock::now() >= flow->expires_at)
        return envelope({{"status", "DESKTOP_FLOW_EXPIRED"}});
    const PairingScript& script = world.script_of(*flow);
    // The last scripted poll repeats for ever: with two polls the indexes are 0, 1, 1, 1 and so
    // on.
    const PairingPoll& poll = script.polls[std::min(flow->polls_answered, script.polls.size() - 1)];
    ++flow->polls_answered;

    json data = {{"status", poll.status}};
    if (poll.poll_interval) data["poll_interval"] = *poll.poll_interval;
    if (poll.reason) data["reason"] = *poll.reason;
    if (poll.status == "authenticated") {
        // exchange_pairing refuses the flow until this is set.
        flow->approved = true;
        if (script.tokens_in_poll) {
            const ScriptUser* user = world.user_by_email(script.user_email);
            data["token"] = token_json(world, world.issue_tokens(user->id));
            data["user"] = user_json(*user);
            // The tokens are out, so later polls report the flow expired and an exchange is
            // refused.
            flow->exchanged = true;
        }
    }
    return envelope(data);
}

FakeAnswer exchange_pairing(RelayWorld& world, const ReceivedRequest& request) {
    const json body = request.json();
    PairingFlow* flow = world.flow_by_id(text_member(body, "flow_id"));
    if (flow == nullptr || Clock::now() >= flow->expires_at)
        return failure(400, "desktop login flow expired");
    if (!flow->approved) return failure(400, "desktop login flow is not approved yet");
    if (flow->exchanged) return failure(400, "desktop login flow was already exchanged");
    // The stored challenge is the hash of a verifier the client kept to itself; hashing the one
    // sent now shows that the same client is asking.
    if (s256_challenge(text_member(body, "code_verifier")) != flow->code_challenge)
        return failure(400, "code verifier does not match");
    // Set only after the verifier matched: a wrong one leaves the flow open for another try.
    flow->exchanged = true;
    const ScriptUser* user = world.user_by_email(world.script_of(*flow).user_email);
    return envelope({{"token", token_json(world, world.issue_tokens(user->id))}, {"user", user_json(*user)}});
}

}  // namespace

// Also used by the control routes. The password and the second-factor code are left out.
json user_json(const ScriptUser& user) {
    return {{"id", user.id},
            {"email", user.email},
            {"username", user.username},
            {"balance", user.balance},
            {"status", user.status}};
}

void install_account_routes(FakeRelay& relay, RelayWorld& world) {
    relay.on("POST", api("auth/login"), locked(world, login));
    relay.on("POST", api("auth/login/2fa"), locked(world, second_factor));
    relay.on("POST", api("auth/refresh"), locked(world, refresh));
    relay.on("GET", api("auth/me"), locked(world, me));
    relay.on("POST", api("auth/logout"), locked(world, logout));
    relay.on("GET", api("settings/public"), locked(world, public_settings));
    relay.on("POST", api("auth/desktop/flows"), locked(world, start_pairing));
    relay.on("POST", api("auth/desktop/flows/exchange"), locked(world, exchange_pairing));
    // By prefix because the flow id is part of the path; the exchange takes its id from the body.
    relay.on_prefix("GET", api("auth/desktop/flows/"), locked(world, poll_pairing));
}

}  // namespace varnel::testing::relay_script
