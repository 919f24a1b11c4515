/*
 * Serves the key and group requests of the fake relay out of RelayWorld, and writes keys as JSON
 * for other route code as well. A request reaches a handler through locked(), so the pointers a
 * handler gets into the world stay good while it runs, until it changes the key list itself. A
 * handler first resolves the access token to a user, then checks its input, then changes the
 * world, and wraps the result with envelope() or failure(). Keys live inside their user, so
 * ownership is a matter of which user's list holds the key.
 */
#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

constexpr const char* kKeysPath = "/api/v1/keys";
constexpr const char* kKeyNotFound = "API key not found";
constexpr const char* kUnauthorized = "Unauthorized";
constexpr int kLargestPage = 100;

// The relay writes an unset time as null.
json time_or_null(const std::string& text) {
    return text.empty() ? json(nullptr) : json(text);
}

// A platform other than these two gives an empty list, which the summary writes as an empty array.
std::vector<std::string> compatible_clients(const std::string& platform) {
    if (platform == "anthropic") return {"claude-desktop"};
    if (platform == "openai") return {"codex-desktop"};
    return {};
}

// The whole text must be one decimal number: "12" gives 12, while "12a", "+5" and empty text give
// nothing. A minus sign is accepted, so callers limit the range themselves.
std::optional<std::int64_t> integer_text(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int64_t query_number(const ReceivedRequest& request, const char* name, std::int64_t fallback) {
    // A missing parameter becomes empty text, which integer_text refuses, so missing and malformed
    // values both end in the fallback.
    return integer_text(request.param(name).value_or("")).value_or(fallback);
}

std::string utc_text_after_days(std::int64_t days) {
    // The cut to whole seconds matters for the format: with a finer clock, fmt would print a
    // fraction after %S.
    const auto when = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                         std::chrono::hours(24 * days));
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", when);
}

// Copies one body member into `out` and leaves `out` as it was when the member is absent, null or
// of a type that does not convert. The conversion ends before the assignment, so a throw cannot
// leave a half-written value. Callers rely on this to keep defaults on create and current values
// on update.
template <typename T>
void set_if_present(const json& body, const char* name, T& out) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return;
    try {
        out = found->get<T>();
    } catch (const json::exception&) {
    }
}

// The user whose access token signs the request.
ScriptUser* signed_user(RelayWorld& world, const ReceivedRequest& request) {
    return world.user_of_access_token(bearer_token(request).value_or(""));
}

// The key of "/api/v1/keys/<id>[/<action>]" when it belongs to `user`; `action` receives the rest.
ScriptKey* owned_key(RelayWorld& world, const ScriptUser& user, const ReceivedRequest& request,
                     std::string& action) {
    // Skips the path and its slash, so the request path must be longer than kKeysPath; the prefix
    // route in install_key_routes provides for that. "/api/v1/keys/7/rotate" leaves "7/rotate",
    // which splits into id 7 and action "rotate".
    std::string_view rest = std::string_view(request.path).substr(std::string_view(kKeysPath).size() + 1);
    const std::size_t slash = rest.find('/');
    action = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
    const std::optional<std::int64_t> id = integer_text(rest.substr(0, slash));
    if (!id) return nullptr;
    auto [owner, key] = world.key_by_id(*id);
    // A key of another user gives the same null as an unknown or malformed id, so one_key answers
    // 404 for all three.
    return owner != nullptr && owner->id == user.id ? key : nullptr;
}

FakeAnswer list_keys(RelayWorld& world, const ReceivedRequest& request) {
    ScriptUser* user = signed_user(world, request);
    if (user == nullptr) return failure(401, kUnauthorized);
    // Page numbers start at 1, and a zero or negative page is read as page 1. The size is held to
    // at least 1 because the page count below divides by it.
    const std::int64_t page = std::max<std::int64_t>(1, query_number(request, "page", 1));
    const std::int64_t size =
        std::clamp<std::int64_t>(query_number(request, "page_size", 20), 1, kLargestPage);

    std::vector<const ScriptKey*> keys;
    for (const ScriptKey& key : user->keys) keys.push_back(&key);
    // Sorts pointers by id, which gives stable pages without reordering the user's own list.
    std::sort(keys.begin(), keys.end(), [](const ScriptKey* a, const ScriptKey* b) { return a->id < b->id; });
    json items = json::array();
    const auto total = static_cast<std::int64_t>(keys.size());
    // With 45 keys, page 3 and size 20, this runs from 40 up to min(45, 60) = 45 and writes five
    // keys. A page past the end writes none. The page count rounds up: (45 + 19) / 20 = 3, and 0
    // for a user without keys.
    for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
        items.push_back(key_summary_json(world, *keys[static_cast<std::size_t>(i)]));
    return envelope({{"items", items},
                     {"total", total},
                     {"page", page},
                     {"page_size", size},
                     {"pages", (total + size - 1) / size}});
}

// Builds the key aside and adds it to the user after the last check, so a refused request uses up
// no key id and leaves the key list alone.
FakeAnswer create_key(RelayWorld& world, const ReceivedRequest& request) {
    ScriptUser* user = signed_user(world, request);
    if (user == nullptr) return failure(401, kUnauthorized);
    const json body = request.json();
    if (!body.is_object()) return failure(400, "invalid request body");

    ScriptKey key;
    set_if_present(body, "name", key.name);
    // A name of spaces and tabs alone counts as missing, as does an empty one.
    if (key.name.find_first_not_of(" \t") == std::string::npos) return failure(400, "name is required");
    set_if_present(body, "description", key.description);
    set_if_present(body, "group_id", key.group_id);
    // Without a usable group_id in the body, the default of ScriptKey is looked up here and must
    // name a group too.
    if (world.group_by_id(key.group_id) == nullptr) return failure(400, "group not found");
    std::string custom_key;
    set_if_present(body, "custom_key", custom_key);
    // The search covers the keys of every user, because a key text has to identify one key in the
    // whole relay.
    if (!custom_key.empty() && world.key_by_text(custom_key).first != nullptr)
        return failure(409, "API key already exists");
    std::int64_t expires_in_days = 0;
    set_if_present(body, "expires_in_days", expires_in_days);
    // Zero or negative days leave the expiry at its default instead of setting a time in the past.
    if (expires_in_days > 0) key.expires_at = utc_text_after_days(expires_in_days);
    set_if_present(body, "quota", key.quota);
    set_if_present(body, "rate_limit_5h", key.rate_limit_5h);
    set_if_present(body, "rate_limit_1d", key.rate_limit_1d);
    set_if_present(body, "rate_limit_7d", key.rate_limit_7d);
    set_if_present(body, "ip_whitelist", key.ip_whitelist);
    set_if_present(body, "ip_blacklist", key.ip_blacklist);
    key.id = world.next_key_id();
    key.key = custom_key.empty() ? world.new_key_text() : custom_key;
    user->keys.push_back(key);
    return envelope(key_record_json(world, user->keys.back()));
}

// Changes just the members the body brings. An empty name or a group id of 0 means "keep the
// current one"; 0 can serve for this because read_group refuses ids below 1.
FakeAnswer update_key(RelayWorld& world, ScriptKey& key, const json& body) {
    if (!body.is_object()) return failure(400, "invalid request body");
    std::string name;
    set_if_present(body, "name", name);
    if (!name.empty()) key.name = name;
    std::int64_t group_id = 0;
    set_if_present(body, "group_id", group_id);
    if (group_id != 0) {
        if (world.group_by_id(group_id) == nullptr) return failure(400, "group not found");
        key.group_id = group_id;
    }
    // Stored as given; the "usable" member of the answers is true for exactly "active".
    set_if_present(body, "status", key.status);
    set_if_present(body, "ip_whitelist", key.ip_whitelist);
    set_if_present(body, "ip_blacklist", key.ip_blacklist);
    set_if_present(body, "quota", key.quota);
    // Empty text clears the expiry, which is then written as null, while a null in the body keeps
    // the old time.
    set_if_present(body, "expires_at", key.expires_at);
    set_if_present(body, "rate_limit_5h", key.rate_limit_5h);
    set_if_present(body, "rate_limit_1d", key.rate_limit_1d);
    set_if_present(body, "rate_limit_7d", key.rate_limit_7d);
    return envelope(key_record_json(world, key));
}

// GET, PUT and DELETE of "keys/<id>", POST of "keys/<id>/rotate".
FakeAnswer one_key(RelayWorld& world, const ReceivedRequest& request) {
    ScriptUser* user = signed_user(world, request);
    if (user == nullptr) return failure(401, kUnauthorized);
    std::string action;
    // The key is resolved before the method is looked at, so an unsupported method on an unknown
    // key answers 404, not 405.
    ScriptKey* key = owned_key(world, *user, request, action);
    if (key == nullptr) return failure(404, kKeyNotFound);

    if (action.empty() && request.method == "GET") return envelope(key_record_json(world, *key));
    if (action.empty() && request.method == "PUT") return update_key(world, *key, request.json());
    if (action.empty() && request.method == "DELETE") {
        // The id is copied first because `key` points into the list that erase_if is about to
        // shift.
        const std::int64_t id = key->id;
        std::erase_if(user->keys, [id](const ScriptKey& held) { return held.id == id; });
        return envelope({{"id", id}});
    }
    if (action == "rotate" && request.method == "POST") {
        // Rotation replaces the text alone; id, limits and group stay, and the old text stops
        // matching at once.
        key->key = world.new_key_text();
        return envelope(key_record_json(world, *key));
    }
    return failure(405, "Method Not Allowed");
}

FakeAnswer available_groups(RelayWorld& world, const ReceivedRequest& request) {
    if (signed_user(world, request) == nullptr) return failure(401, kUnauthorized);
    json groups = json::array();
    for (const ScriptGroup& group : world.scenario().groups) {
        json item = {{"id", group.id},
                     {"name", group.name},
                     {"description", group.description},
                     {"platform", group.platform}};
        // The member is left out when the scenario sets no multiplier, whereas key_summary_json
        // writes 1.0 in that case.
        if (group.rate_multiplier) item["rate_multiplier"] = *group.rate_multiplier;
        groups.push_back(item);
    }
    return envelope(groups);
}

FakeAnswer group_rates(RelayWorld& world, const ReceivedRequest& request) {
    if (signed_user(world, request) == nullptr) return failure(401, kUnauthorized);
    // An object from group id text to rate, such as {"3": 0.8}. Groups without a user rate are
    // left out, and the rates are the same for each signed-in user.
    json rates = json::object();
    for (const ScriptGroup& group : world.scenario().groups) {
        if (group.user_rate_multiplier) rates[std::to_string(group.id)] = *group.user_rate_multiplier;
    }
    return envelope(rates);
}

}  // namespace

std::string masked_key_text(const std::string& key) {
    // Thirteen is the shortest length at which six leading and four trailing characters still hide
    // three: "abcdefghijklm" becomes "abcdef****jklm".
    if (key.size() < 13) return "****";
    return key.substr(0, 6) + "****" + key.substr(key.size() - 4);
}

// The single-key form. An unknown group gives empty group name and platform. The used amount is
// called "used_quota" here but "quota_used" in the summary.
json key_record_json(const RelayWorld& world, const ScriptKey& key) {
    const ScriptGroup* group = world.group_by_id(key.group_id);
    return {{"id", key.id},
            {"key", key.key},
            {"name", key.name},
            {"description", key.description},
            {"group_id", key.group_id},
            {"group_name", group != nullptr ? group->name : ""},
            {"platform", group != nullptr ? group->platform : ""},
            {"quota", key.quota},
            {"used_quota", key.quota_used},
            {"expires_at", time_or_null(key.expires_at)},
            {"last_used_at", time_or_null(key.last_used_at)},
            {"rate_limit_5h", key.rate_limit_5h},
            {"rate_limit_1d", key.rate_limit_1d},
            {"rate_limit_7d", key.rate_limit_7d},
            {"ip_whitelist", key.ip_whitelist},
            {"ip_blacklist", key.ip_blacklist},
            {"status", key.status},
            {"usable", key.status == "active"}};
}

// The list form, which adds the masked text, the compatible clients, the cost and the group's
// rate. The rate is 1.0 when the group is unknown or sets none.
json key_summary_json(const RelayWorld& world, const ScriptKey& key) {
    const ScriptGroup* group = world.group_by_id(key.group_id);
    const std::string platform = group != nullptr ? group->platform : "";
    return {{"id", key.id},
            {"name", key.name},
            {"description", key.description},
            {"key", key.key},
            {"masked_key", masked_key_text(key.key)},
            {"group_id", key.group_id},
            {"group_name", group != nullptr ? group->name : ""},
            {"platform", platform},
            {"compatible_client_ids", compatible_clients(platform)},
            {"status", key.status},
            {"usable", key.status == "active"},
            {"quota", key.quota},
            {"quota_used", key.quota_used},
            {"total_actual_cost", key.total_actual_cost},
            {"expires_at", time_or_null(key.expires_at)},
            {"last_used_at", time_or_null(key.last_used_at)},
            {"rate_limit_5h", key.rate_limit_5h},
            {"rate_limit_1d", key.rate_limit_1d},
            {"rate_limit_7d", key.rate_limit_7d},
            {"rate_multiplier", group != nullptr ? group->rate_multiplier.value_or(1.0) : 1.0},
            {"ip_whitelist", key.ip_whitelist},
            {"ip_blacklist", key.ip_blacklist}};
}

// The handlers keep a reference to `world`, so it must outlive their use by the relay.
void install_key_routes(FakeRelay& relay, RelayWorld& world) {
    relay.on("GET", kKeysPath, locked(world, list_keys));
    relay.on("POST", kKeysPath, locked(world, create_key));
    // The trailing slash keeps the list path out of this prefix, and one_key sorts out the methods
    // itself.
    relay.on_prefix("*", std::string(kKeysPath) + "/", locked(world, one_key));
    relay.on("GET", "/api/v1/groups/available", locked(world, available_groups));
    relay.on("GET", "/api/v1/groups/rates", locked(world, group_rates));
}

}  // namespace varnel::testing::relay_script
