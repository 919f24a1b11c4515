#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What a scripted relay starts with: its accounts, key groups, keys, desktop pairing behaviours,
// the gateway's models and agent directories, and answers that replace the scripted ones. Read
// from a JSON scenario (tests/support/scenarios/*.json documents the members).
namespace varnel::testing::relay_script {

struct ScriptKey {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::string key;  // the full text; empty: the relay keeps no text (a copy rotates the key)
    std::int64_t group_id = 0;
    std::string status = "active";
    double quota = 0;
    double quota_used = 0;
    double total_actual_cost = 0;
    double rate_limit_5h = 0;
    double rate_limit_1d = 0;
    double rate_limit_7d = 0;
    std::string expires_at;
    std::string last_used_at;
    std::vector<std::string> ip_whitelist;
    std::vector<std::string> ip_blacklist;
};

struct ScriptUser {
    std::int64_t id = 0;
    std::string email;
    std::string username;
    std::string password;
    double balance = 0;
    std::string status = "active";
    std::optional<std::string> two_factor_code;  // six digits; none: no second factor
    std::vector<ScriptKey> keys;
};

struct ScriptGroup {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::string platform;
    std::optional<double> rate_multiplier;
    std::optional<double> user_rate_multiplier;  // answered by groups/rates
};

// One answer of the flow query: "pending", "slow_down", "authenticated", "DESKTOP_FLOW_EXPIRED",
// "DESKTOP_FLOW_CANCELLED" or any other status (the program reports it as failed).
struct PairingPoll {
    std::string status;
    std::optional<std::int64_t> poll_interval;
    std::optional<std::string> reason;
};

// How one desktop pairing goes. The flows the program starts take these in order; the last one
// serves every later flow. Each flow query takes the next poll; the last poll repeats.
struct PairingScript {
    std::string user_email;  // who approves the flow in the browser
    std::string user_code;   // empty: "PAIR-<n>"
    std::int64_t expires_in = 600;
    std::int64_t poll_interval = 1;
    std::vector<PairingPoll> polls;
    bool tokens_in_poll = false;  // "authenticated" carries the tokens: no code exchange
};

// A redeem code the relay accepts once. A "balance" code adds its value to the redeemer's balance
// and answers the new balance; any other type answers none (the program then re-reads the user).
struct ScriptRedeemCode {
    std::string code;
    std::string type = "balance";
    double value = 0;
    std::string message;
};

// A fixed answer in place of the scripted one, for `times` requests (0: for good).
struct ScriptAnswer {
    std::string method;
    std::string path;
    int status = 200;
    nlohmann::json body;
    int times = 0;
    int delay_ms = 0;
};

struct Scenario {
    std::string site_name = "Corvane";
    std::int64_t access_token_lifetime = 3600;  // seconds; the relay refuses older access tokens
    std::vector<ScriptGroup> groups;
    std::vector<ScriptUser> users;
    std::vector<PairingScript> pairings;
    bool pairing_unavailable = false;                         // the relay offers no desktop pairing (404)
    std::vector<nlohmann::json> models;                       // the gateway's model list entries, as sent
    std::map<std::string, nlohmann::json> agent_directories;  // client id -> directory body
    // The update feed's release manifest; none: a release older than any program (no update).
    std::optional<nlohmann::json> update_manifest;
    std::vector<ScriptRedeemCode> redeem_codes;
    std::vector<ScriptAnswer> answers;
};

// The scenario a JSON value describes. Unknown members are refused, so a misspelt member does
// not pass unnoticed. Throws std::runtime_error naming the member at fault.
Scenario read_scenario(const nlohmann::json& value);

// One answer in place of a scripted one ({"method", "path", "status", "body", "times", "delayMs"}).
ScriptAnswer read_script_answer(const nlohmann::json& value);

// A scenario file, or a built-in scenario by name (a file `<name>.json` in `folder`).
Scenario load_scenario(const std::string& name_or_path, const std::filesystem::path& folder);

}  // namespace varnel::testing::relay_script
