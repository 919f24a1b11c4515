/*
 * Holds the changing state behind the scripted relay and the small helpers its routes share.
 * Sessions, two-factor tokens and pairing flows sit in maps keyed by their text, while users and
 * keys are changed in place inside the scenario. The methods take no lock themselves: locked()
 * takes it around a whole route, and the pointers they return are meant for use under it. One
 * serial counter feeds session tokens, temporary tokens and key texts, so its numbers have gaps
 * within each kind.
 */
#include "support/relay_script/relay_world.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varnel::testing::relay_script {
namespace {

constexpr std::chrono::minutes kSecondFactorLifetime{5};

}  // namespace

RelayWorld::RelayWorld(Scenario scenario) : scenario_(std::move(scenario)) {
    // Starts new ids one above the largest in the scenario: keys 3 and 8 make the next id 9, and
    // no keys leave it at 1.
    for (const ScriptUser& user : scenario_.users) {
        for (const ScriptKey& key : user.keys) next_key_id_ = std::max(next_key_id_, key.id + 1);
    }
}

ScriptUser* RelayWorld::user_by_id(std::int64_t id) {
    for (ScriptUser& user : scenario_.users) {
        if (user.id == id) return &user;
    }
    return nullptr;
}

ScriptUser* RelayWorld::user_by_email(const std::string& email) {
    for (ScriptUser& user : scenario_.users) {
        if (user.email == email) return &user;
    }
    return nullptr;
}

IssuedTokens RelayWorld::issue_tokens(std::int64_t user_id) {
    // The serial keeps two sign-ins of one user apart, as in "fake-access-7-1" and
    // "fake-access-7-2".
    const std::uint64_t serial = next_serial_++;
    IssuedTokens tokens{fmt::format("fake-access-{}-{}", user_id, serial),
                        fmt::format("fake-refresh-{}-{}", user_id, serial)};
    // The grant remembers its refresh token so that revoke() can end both from the access token
    // alone.
    access_tokens_[tokens.access_token] = AccessGrant{
        user_id, tokens.refresh_token, Clock::now() + std::chrono::seconds(scenario_.access_token_lifetime)};
    refresh_tokens_[tokens.refresh_token] = user_id;
    return tokens;
}

ScriptUser* RelayWorld::user_of_access_token(const std::string& token) {
    const auto found = access_tokens_.find(token);
    // A token is refused from the very moment of its expiry. The expired grant stays in the map,
    // so revoke() can still find it and drop its refresh token.
    if (found == access_tokens_.end() || Clock::now() >= found->second.expires_at) return nullptr;
    return user_by_id(found->second.user_id);
}

std::optional<IssuedTokens> RelayWorld::rotate_refresh_token(const std::string& token) {
    const auto found = refresh_tokens_.find(token);
    if (found == refresh_tokens_.end()) return std::nullopt;
    // Copied before the erase, which invalidates `found`. The earlier access token is not touched
    // and lasts until its own expiry.
    const std::int64_t user_id = found->second;
    // A refresh token is spent once, as the relay rotates them.
    refresh_tokens_.erase(found);
    return issue_tokens(user_id);
}

void RelayWorld::revoke(const std::string& access_token) {
    const auto found = access_tokens_.find(access_token);
    if (found == access_tokens_.end()) return;
    refresh_tokens_.erase(found->second.refresh_token);
    access_tokens_.erase(found);
}

std::string RelayWorld::new_temp_token(std::int64_t user_id) {
    std::string token = fmt::format("fake-2fa-{}-{}", user_id, next_serial_++);
    temp_tokens_[token] = PendingSecondFactor{user_id, Clock::now() + kSecondFactorLifetime};
    return token;
}

// Looking up does not use up the token, so a sign-in can try another code until
// forget_temp_token() or the expiry ends it.
std::optional<std::int64_t> RelayWorld::second_factor_user(const std::string& temp_token) {
    const auto found = temp_tokens_.find(temp_token);
    if (found == temp_tokens_.end() || Clock::now() >= found->second.expires_at) return std::nullopt;
    return found->second.user_id;
}

void RelayWorld::forget_temp_token(const std::string& temp_token) {
    temp_tokens_.erase(temp_token);
}

const ScriptGroup* RelayWorld::group_by_id(std::int64_t id) const {
    for (const ScriptGroup& group : scenario_.groups) {
        if (group.id == id) return &group;
    }
    return nullptr;
}

std::pair<ScriptUser*, ScriptKey*> RelayWorld::key_by_id(std::int64_t id) {
    for (ScriptUser& user : scenario_.users) {
        for (ScriptKey& key : user.keys) {
            if (key.id == id) return {&user, &key};
        }
    }
    return {nullptr, nullptr};
}

std::pair<ScriptUser*, ScriptKey*> RelayWorld::key_by_text(const std::string& text) {
    // Empty text matches no key, even if a scenario gives a key an empty text.
    if (text.empty()) return {nullptr, nullptr};
    for (ScriptUser& user : scenario_.users) {
        for (ScriptKey& key : user.keys) {
            if (key.key == text) return {&user, &key};
        }
    }
    return {nullptr, nullptr};
}

// The products wrap at 64 bits and are written as 32 hex digits after "sk-". A text already held
// by a scenario or custom key is passed over for the next serial.
std::string RelayWorld::new_key_text() {
    for (;;) {
        const std::uint64_t serial = next_serial_++;
        std::string text = fmt::format("sk-{:016x}{:016x}", serial * 0xD6E8FEB86659FD93ull,
                                       (serial + 0x51ED27ull) * 0x9E3779B97F4A7C15ull);
        if (key_by_text(text).first == nullptr) return text;
    }
}

// Needs at least one pairing in the scenario.
PairingFlow& RelayWorld::start_flow(std::string code_challenge, std::string device_name) {
    PairingFlow flow;
    const std::size_t number = ++flows_started_;
    flow.id = fmt::format("flow-{}", number);
    // Flows take the pairings in order and then repeat the last: with two pairings, flows 1, 2 and
    // 3 use entries 0, 1 and 1.
    flow.script = std::min(number - 1, scenario_.pairings.size() - 1);
    const PairingScript& script = scenario_.pairings[flow.script];
    flow.code_challenge = std::move(code_challenge);
    flow.device_name = std::move(device_name);
    flow.user_code = script.user_code.empty() ? fmt::format("PAIR-{:04}", number) : script.user_code;
    flow.expires_at = Clock::now() + std::chrono::seconds(script.expires_in);
    const std::string id = flow.id;
    // The map keeps its elements in place, so the returned reference stays valid as more flows
    // start.
    return flows_[id] = std::move(flow);
}

PairingFlow* RelayWorld::flow_by_id(const std::string& id) {
    const auto found = flows_.find(id);
    return found == flows_.end() ? nullptr : &found->second;
}

const PairingScript& RelayWorld::script_of(const PairingFlow& flow) const {
    return scenario_.pairings[flow.script];
}

void install_answers(FakeRelay& relay, const std::vector<ScriptAnswer>& answers) {
    for (const ScriptAnswer& scripted : answers) {
        FakeAnswer answer = FakeAnswer::json(scripted.status, scripted.body);
        answer.delay = std::chrono::milliseconds(scripted.delay_ms);
        // Zero or fewer times means a lasting answer; otherwise one copy is queued for each time.
        if (scripted.times <= 0) {
            relay.on(scripted.method, scripted.path, answer);
            continue;
        }
        for (int i = 0; i < scripted.times; ++i) relay.enqueue(scripted.method, scripted.path, answer);
    }
}

FakeAnswer envelope(const nlohmann::json& data) {
    return FakeAnswer::json(200, {{"code", 0}, {"message", "success"}, {"data", data}});
}

// The body's code repeats the HTTP status, while envelope() uses 0 for success.
FakeAnswer failure(int status, const std::string& message) {
    return FakeAnswer::json(status, {{"code", status}, {"message", message}});
}

FakeHandler locked(RelayWorld& world, WorldRoute route) {
    // The mutex is not recursive, so a route must not lock the world again. The world is held by
    // reference and must outlive the handler.
    return [&world, route](const ReceivedRequest& request) {
        std::lock_guard guard(world.lock());
        return route(world, request);
    };
}

std::optional<std::string> bearer_token(const ReceivedRequest& request) {
    const std::optional<std::string> header = request.header("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The match is exact, including case and the single space; "bearer x" gives no token.
    if (!header || header->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return header->substr(prefix.size());
}

const ScriptRedeemCode* RelayWorld::spend_redeem_code(const std::string& code) {
    for (const ScriptRedeemCode& known : scenario_.redeem_codes) {
        // insert() reports false for a code already in the set, so a second use gives null just
        // like an unknown code.
        if (known.code == code) return spent_codes_.insert(code).second ? &known : nullptr;
    }
    return nullptr;
}

}  // namespace varnel::testing::relay_script
