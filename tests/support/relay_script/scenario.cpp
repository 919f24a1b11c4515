/*
 * Turns a JSON scenario into the structs the scripted relay runs on, and stops with an exception
 * at the first mistake. load_scenario finds and parses the text, read_scenario walks the top-level
 * members, and a reader for each kind of entry checks member names before it takes values. Each
 * reader passes down a `where` text such as "users[0].keys[2]", so an error names its place.
 * Absent members keep the defaults of the structs. References between entries are checked last,
 * once groups, users and pairings have all been read.
 */
#include "support/relay_script/scenario.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

// Being noreturn, it lets callers go on as if the checked condition holds, without a return of
// their own.
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
    throw std::runtime_error("scenario " + where + ": " + what);
}

// The object's members must all be among `known`.
void check_members(const json& value, const std::string& where, std::initializer_list<const char*> known) {
    if (!value.is_object()) refuse(where, "must be an object");
    const std::set<std::string> names(known.begin(), known.end());
    for (const auto& [name, member] : value.items()) {
        // take() passes silently over an absent member, so without this check a misspelt name
        // would just leave the default in place.
        if (!names.count(name)) refuse(where, "unknown member \"" + name + "\"");
    }
}

// Leaves `out` at its default when the member is absent, but refuses one that does not convert. A
// null counts as present, so it is refused for text and numbers; take_optional is the variant that
// accepts it.
template <typename T>
void take(const json& object, const char* name, const std::string& where, T& out) {
    const auto found = object.find(name);
    if (found == object.end()) return;
    try {
        out = found->get<T>();
    } catch (const json::exception&) {
        refuse(where + "." + name, "has the wrong type");
    }
}

template <typename T>
void take_optional(const json& object, const char* name, const std::string& where, std::optional<T>& out) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return;
    // Read through take() so that a wrong type gives the same error text; `out` is set after that
    // has succeeded.
    T value{};
    take(object, name, where, value);
    out = value;
}

const json& array_member(const json& object, const char* name, const std::string& where) {
    // Static because the function returns a reference. Otherwise the result points into `object`,
    // which must outlive its use. A null member is refused, as it is no array.
    static const json empty = json::array();
    const auto found = object.find(name);
    if (found == object.end()) return empty;
    if (!found->is_array()) refuse(where + "." + name, "must be an array");
    return *found;
}

ScriptKey read_key(const json& value, const std::string& where) {
    check_members(value, where,
                  {"id", "name", "description", "key", "groupId", "status", "quota", "quotaUsed",
                   "totalActualCost", "rateLimit5h", "rateLimit1d", "rateLimit7d", "expiresAt", "lastUsedAt",
                   "ipWhitelist", "ipBlacklist"});
    ScriptKey key;
    take(value, "id", where, key.id);
    if (key.id < 1) refuse(where + ".id", "must be 1 or more");
    take(value, "name", where, key.name);
    take(value, "description", where, key.description);
    // The default text follows from the id alone, so a scenario key has the same text in each run:
    // id 1 gives "sk-9e3779b97f4a7c15c2b2ae3d27d4eb4f". The unsigned casts make large products
    // wrap instead of overflowing. This has to come before the "key" member is taken, or it would
    // overwrite the scenario's own text.
    key.key = fmt::format("sk-{:016x}{:016x}", static_cast<std::uint64_t>(key.id) * 0x9E3779B97F4A7C15ull,
                          static_cast<std::uint64_t>(key.id) * 0xC2B2AE3D27D4EB4Full);
    take(value, "key", where, key.key);
    take(value, "groupId", where, key.group_id);
    take(value, "status", where, key.status);
    take(value, "quota", where, key.quota);
    take(value, "quotaUsed", where, key.quota_used);
    take(value, "totalActualCost", where, key.total_actual_cost);
    take(value, "rateLimit5h", where, key.rate_limit_5h);
    take(value, "rateLimit1d", where, key.rate_limit_1d);
    take(value, "rateLimit7d", where, key.rate_limit_7d);
    take(value, "expiresAt", where, key.expires_at);
    take(value, "lastUsedAt", where, key.last_used_at);
    take(value, "ipWhitelist", where, key.ip_whitelist);
    take(value, "ipBlacklist", where, key.ip_blacklist);
    return key;
}

// The code is kept as text so that leading zeros count: "012345" passes, "12345" does not.
bool is_six_digits(const std::string& code) {
    return code.size() == 6 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one user with the keys the scenario lists, then adds the generated ones. The caller must
// pass a first generated id above every id already in use; check_references would refuse a clash.
ScriptUser read_user(const json& value, const std::string& where, std::int64_t first_generated_key_id,
                     std::int64_t default_group) {
    check_members(value, where,
                  {"id", "email", "username", "password", "balance", "status", "twoFactorCode", "keys",
                   "generatedKeys"});
    ScriptUser user;
    take(value, "id", where, user.id);
    take(value, "email", where, user.email);
    if (user.email.empty()) refuse(where + ".email", "is required");
    take(value, "username", where, user.username);
    take(value, "password", where, user.password);
    take(value, "balance", where, user.balance);
    take(value, "status", where, user.status);
    take_optional(value, "twoFactorCode", where, user.two_factor_code);
    if (user.two_factor_code && !is_six_digits(*user.two_factor_code))
        refuse(where + ".twoFactorCode", "must be six digits");
    const json& keys = array_member(value, "keys", where);
    for (std::size_t i = 0; i < keys.size(); ++i)
        user.keys.push_back(read_key(keys[i], where + ".keys[" + std::to_string(i) + "]"));

    int generated = 0;
    take(value, "generatedKeys", where, generated);
    // With a first id of 10 and a count of 3, this makes keys 10, 11 and 12, named "user key 001"
    // to "user key 003" when the user has no name. A zero or negative count makes none.
    for (int i = 0; i < generated; ++i) {
        json key = {
            {"id", first_generated_key_id + i},
            {"name", fmt::format("{} key {:03}", user.username.empty() ? "user" : user.username, i + 1)},
            {"groupId", default_group}};
        // Passing through read_key gives generated keys the same defaults and derived text as
        // listed ones.
        user.keys.push_back(read_key(key, where + ".generatedKeys"));
    }
    return user;
}

ScriptGroup read_group(const json& value, const std::string& where) {
    check_members(value, where,
                  {"id", "name", "description", "platform", "rateMultiplier", "userRateMultiplier"});
    ScriptGroup group;
    take(value, "id", where, group.id);
    // Ids start at 1, which leaves 0 free to mean "no group" in update_key.
    if (group.id < 1) refuse(where + ".id", "must be 1 or more");
    take(value, "name", where, group.name);
    take(value, "description", where, group.description);
    take(value, "platform", where, group.platform);
    take_optional(value, "rateMultiplier", where, group.rate_multiplier);
    take_optional(value, "userRateMultiplier", where, group.user_rate_multiplier);
    return group;
}

PairingPoll read_poll(const json& value, const std::string& where) {
    PairingPoll poll;
    // A bare string is the short form of a poll: "pending" reads the same as {"status":
    // "pending"}, with interval and reason unset.
    if (value.is_string()) {
        poll.status = value.get<std::string>();
        return poll;
    }
    check_members(value, where, {"status", "pollInterval", "reason"});
    take(value, "status", where, poll.status);
    take_optional(value, "pollInterval", where, poll.poll_interval);
    take_optional(value, "reason", where, poll.reason);
    return poll;
}

PairingScript read_pairing(const json& value, const std::string& where) {
    check_members(value, where, {"user", "userCode", "expiresIn", "pollInterval", "polls", "tokensInPoll"});
    PairingScript pairing;
    take(value, "user", where, pairing.user_email);
    take(value, "userCode", where, pairing.user_code);
    take(value, "expiresIn", where, pairing.expires_in);
    take(value, "pollInterval", where, pairing.poll_interval);
    take(value, "tokensInPoll", where, pairing.tokens_in_poll);
    const json& polls = array_member(value, "polls", where);
    for (std::size_t i = 0; i < polls.size(); ++i)
        pairing.polls.push_back(read_poll(polls[i], where + ".polls[" + std::to_string(i) + "]"));
    // Keeps the poll list from being empty: a pairing without polls gets a single "pending" one.
    if (pairing.polls.empty()) pairing.polls.push_back(PairingPoll{"pending", std::nullopt, std::nullopt});
    return pairing;
}

ScriptRedeemCode read_redeem_code(const json& value, const std::string& where) {
    check_members(value, where, {"code", "type", "value", "message"});
    ScriptRedeemCode code;
    take(value, "code", where, code.code);
    if (code.code.empty()) refuse(where + ".code", "is required");
    take(value, "type", where, code.type);
    take(value, "value", where, code.value);
    take(value, "message", where, code.message);
    return code;
}

ScriptAnswer read_answer(const json& value, const std::string& where) {
    check_members(value, where, {"method", "path", "status", "body", "times", "delayMs"});
    ScriptAnswer answer;
    take(value, "method", where, answer.method);
    take(value, "path", where, answer.path);
    if (answer.method.empty() || answer.path.empty()) refuse(where, "needs a method and a path");
    take(value, "status", where, answer.status);
    // Taken over without a type check, since a scripted body may be any JSON value.
    if (const auto body = value.find("body"); body != value.end()) answer.body = *body;
    take(value, "times", where, answer.times);
    take(value, "delayMs", where, answer.delay_ms);
    return answer;
}

// Checks what no single reader can see: duplicates and names that point to other entries. It fills
// the group ids before it looks at the users, and the e-mails before the pairings, so the order of
// the loops matters.
void check_references(const Scenario& scenario) {
    std::set<std::int64_t> group_ids, user_ids, key_ids;
    std::set<std::string> emails;
    for (const ScriptGroup& group : scenario.groups) {
        if (!group_ids.insert(group.id).second)
            refuse("groups", fmt::format("group {} given twice", group.id));
    }
    for (const ScriptUser& user : scenario.users) {
        if (!user_ids.insert(user.id).second) refuse("users", fmt::format("user id {} given twice", user.id));
        if (!emails.insert(user.email).second) refuse("users", "e-mail " + user.email + " given twice");
        for (const ScriptKey& key : user.keys) {
            // Key ids must differ across all users, not just within one, because
            // RelayWorld::key_by_id stops at the first match.
            if (!key_ids.insert(key.id).second) refuse("users", fmt::format("key id {} given twice", key.id));
            // This also catches generated keys in a scenario without groups, whose default group
            // is 0.
            if (!group_ids.count(key.group_id))
                refuse("users", fmt::format("key {} names the unknown group {}", key.id, key.group_id));
        }
    }
    for (const PairingScript& pairing : scenario.pairings) {
        // The comparison is exact, so an e-mail written in another case is refused.
        if (!emails.count(pairing.user_email))
            refuse("pairings", "the pairing user " + pairing.user_email + " is not among the users");
    }
}

}  // namespace

// Reads an answer that stands alone, outside a scenario's list; its errors name "answer" in place
// of an index.
ScriptAnswer read_script_answer(const json& value) {
    return read_answer(value, "answer");
}

Scenario read_scenario(const json& value) {
    // "description" is accepted here but not stored, so a scenario can carry a note about itself.
    check_members(value, "",
                  {"description", "siteName", "accessTokenLifetime", "groups", "users", "pairings",
                   "pairingUnavailable", "models", "agentDirectories", "update", "redeemCodes", "answers"});
    Scenario scenario;
    take(value, "siteName", "", scenario.site_name);
    take(value, "accessTokenLifetime", "", scenario.access_token_lifetime);
    take(value, "pairingUnavailable", "", scenario.pairing_unavailable);

    const json& groups = array_member(value, "groups", "");
    for (std::size_t i = 0; i < groups.size(); ++i)
        scenario.groups.push_back(read_group(groups[i], "groups[" + std::to_string(i) + "]"));

    // Generated keys are numbered after every key the scenario names.
    std::int64_t next_key_id = 1;
    // A first pass over the raw JSON, needed because generated ids must lie above the listed keys
    // of later users too. Listed ids 4 and 9 make the first generated id 10. Entries of the wrong
    // shape are skipped here and left for read_user and read_key to refuse with their exact place.
    for (const json& user : array_member(value, "users", "")) {
        if (!user.is_object()) continue;
        for (const json& key : user.value("keys", json::array())) {
            if (key.is_object() && key.value("id", json(0)).is_number_integer())
                next_key_id = std::max(next_key_id, key["id"].get<std::int64_t>() + 1);
        }
    }
    // Generated keys go to the first group listed.
    const std::int64_t default_group = scenario.groups.empty() ? 0 : scenario.groups.front().id;
    const json& users = array_member(value, "users", "");
    for (std::size_t i = 0; i < users.size(); ++i) {
        scenario.users.push_back(
            read_user(users[i], "users[" + std::to_string(i) + "]", next_key_id, default_group));
        // Adds the listed keys as well as the generated ones, which may leave gaps but no overlap.
        // From 10, a user with two listed and three generated keys takes 10 to 12, and the next
        // user starts at 15.
        next_key_id += static_cast<std::int64_t>(scenario.users.back().keys.size());
    }

    const json& pairings = array_member(value, "pairings", "");
    for (std::size_t i = 0; i < pairings.size(); ++i)
        scenario.pairings.push_back(read_pairing(pairings[i], "pairings[" + std::to_string(i) + "]"));

    // Models stay raw JSON; beyond being objects, their members are not checked here.
    for (const json& model : array_member(value, "models", "")) {
        if (!model.is_object()) refuse("models", "every model must be an object");
        scenario.models.push_back(model);
    }
    if (const auto directories = value.find("agentDirectories"); directories != value.end()) {
        if (!directories->is_object()) refuse("agentDirectories", "must be an object");
        // The directory of each client is kept as it stands, whatever its JSON type.
        for (const auto& [client, directory] : directories->items())
            scenario.agent_directories[client] = directory;
    }
    // A null update is treated like an absent one and leaves the manifest at its default.
    if (const auto update = value.find("update"); update != value.end() && !update->is_null()) {
        if (!update->is_object()) refuse("update", "must be a release manifest object");
        scenario.update_manifest = *update;
    }
    const json& codes = array_member(value, "redeemCodes", "");
    for (std::size_t i = 0; i < codes.size(); ++i)
        scenario.redeem_codes.push_back(read_redeem_code(codes[i], "redeemCodes[" + std::to_string(i) + "]"));
    const json& answers = array_member(value, "answers", "");
    for (std::size_t i = 0; i < answers.size(); ++i)
        scenario.answers.push_back(read_answer(answers[i], "answers[" + std::to_string(i) + "]"));

    // Has to follow the readers above, as it compares the finished lists.
    check_references(scenario);
    return scenario;
}

Scenario load_scenario(const std::string& name_or_path, const std::filesystem::path& folder) {
    // A slash or a ".json" ending marks a path, which is used without `folder`. So "basic" opens
    // basic.json inside the folder, while "basic.json" is taken relative to the working directory.
    // The length test makes a bare ".json" count as a name.
    const bool is_path = name_or_path.find('/') != std::string::npos ||
                         (name_or_path.size() > 5 && name_or_path.ends_with(".json"));
    const std::filesystem::path path =
        is_path ? std::filesystem::path(name_or_path) : folder / (name_or_path + ".json");
    std::ifstream file(path);
    if (!file) throw std::runtime_error("no scenario at " + path.string());
    std::stringstream text;
    text << file.rdbuf();
    // With exceptions turned off, a parse failure comes back as a discarded value, which lets the
    // error below name the file.
    const json value = json::parse(text.str(), nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("the scenario " + path.string() + " is not JSON");
    return read_scenario(value);
}

}  // namespace varnel::testing::relay_script
