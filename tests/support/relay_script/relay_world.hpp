#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay.hpp"
#include "support/relay_script/scenario.hpp"

// The state of a scripted relay as its requests change it: accounts and their sessions, keys,
// desktop pairing flows. One lock guards all of it; route handlers hold it for a whole request.
namespace varnel::testing::relay_script {

using Clock = std::chrono::steady_clock;

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
};

struct AccessGrant {
    std::int64_t user_id = 0;
    std::string refresh_token;  // the refresh token issued with it
    Clock::time_point expires_at;
};

// A two-factor sign-in waiting for its code.
struct PendingSecondFactor {
    std::int64_t user_id = 0;
    Clock::time_point expires_at;
};

struct PairingFlow {
    std::string id;
    std::size_t script = 0;  // index into the scenario's pairings
    std::string code_challenge;
    std::string device_name;
    std::string user_code;
    Clock::time_point expires_at;
    std::size_t polls_answered = 0;
    bool approved = false;   // the flow query has answered "authenticated"
    bool exchanged = false;  // the code exchange has handed out its tokens
};

class RelayWorld {
public:
    explicit RelayWorld(Scenario scenario);

    // Held by every route handler for the whole request.
    std::mutex& lock() { return mutex_; }

    const Scenario& scenario() const { return scenario_; }

    // ---- Accounts (lock held) --------------------------------------------------------
    ScriptUser* user_by_id(std::int64_t id);
    ScriptUser* user_by_email(const std::string& email);
    IssuedTokens issue_tokens(std::int64_t user_id);
    // The user a live access token belongs to; none for an unknown or expired token.
    ScriptUser* user_of_access_token(const std::string& token);
    // Spends the refresh token: new tokens for its user, none when it is unknown or spent.
    std::optional<IssuedTokens> rotate_refresh_token(const std::string& token);
    // Ends the session of the access token (and its refresh token).
    void revoke(const std::string& access_token);
    std::string new_temp_token(std::int64_t user_id);
    std::optional<std::int64_t> second_factor_user(const std::string& temp_token);
    void forget_temp_token(const std::string& temp_token);

    // ---- Keys (lock held) ------------------------------------------------------------
    const ScriptGroup* group_by_id(std::int64_t id) const;
    // The key and its owner; none when no user holds a key of that id.
    std::pair<ScriptUser*, ScriptKey*> key_by_id(std::int64_t id);
    std::pair<ScriptUser*, ScriptKey*> key_by_text(const std::string& text);
    std::int64_t next_key_id() { return next_key_id_++; }
    // A fresh key text that no key holds.
    std::string new_key_text();

    // ---- Desktop pairing (lock held) -------------------------------------------------
    PairingFlow& start_flow(std::string code_challenge, std::string device_name);
    PairingFlow* flow_by_id(const std::string& id);
    const PairingScript& script_of(const PairingFlow& flow) const;

    // ---- Redeem codes (lock held) ----------------------------------------------------
    // The code, now spent; none when the relay knows no such code or it was spent before.
    const ScriptRedeemCode* spend_redeem_code(const std::string& code);

private:
    std::mutex mutex_;
    Scenario scenario_;
    std::int64_t next_key_id_ = 1;
    std::uint64_t next_serial_ = 1;
    std::map<std::string, AccessGrant> access_tokens_;
    std::map<std::string, std::int64_t> refresh_tokens_;
    std::map<std::string, PendingSecondFactor> temp_tokens_;
    std::map<std::string, PairingFlow> flows_;
    std::size_t flows_started_ = 0;
    std::set<std::string> spent_codes_;
};

// Puts the answers in place of the scripted ones: queued for their `times`, else for good.
void install_answers(FakeRelay& relay, const std::vector<ScriptAnswer>& answers);

// The relay's own envelope around data, and its failure answer (a status and a message).
FakeAnswer envelope(const nlohmann::json& data);
FakeAnswer failure(int status, const std::string& message);

// A route of the world: answers one request with the world's lock held.
using WorldRoute = FakeAnswer (*)(RelayWorld&, const ReceivedRequest&);
FakeHandler locked(RelayWorld& world, WorldRoute route);

// The bearer token of the request, if any.
std::optional<std::string> bearer_token(const ReceivedRequest& request);

}  // namespace varnel::testing::relay_script
