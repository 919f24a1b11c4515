/*
 * Turns the arguments of the create and update commands into JSON bodies for the relay in three
 * separate steps: read into a request struct, check the local rules, build the body. The readers
 * and body builders do not run the checks, so a caller has to do so between them. A creation body
 * leaves out most absent options, while an update body has the same ten members each time and
 * fills the gaps with null, zero or empty values.
 */
#include "keys/key_requests.hpp"

#include <algorithm>

#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::keys {
namespace {

// Compared with a byte count. The allowed characters take one byte each, so for an accepted key
// bytes and characters are the same number.
constexpr std::size_t shortest_custom_key = 16;

// An absent value is not negative, and 0 is allowed.
bool negative(const std::optional<double>& value) {
    return value && *value < 0;
}

base::Status check_limits(const std::optional<double>& quota, const std::optional<double>& rate_5h,
                          const std::optional<double>& rate_1d, const std::optional<double>& rate_7d) {
    if (negative(quota) || negative(rate_5h) || negative(rate_1d) || negative(rate_7d)) {
        return base::invalid_input_error("API key quota and rate limits cannot be negative.");
    }
    return {};
}

base::Status check_expiry(const std::optional<std::int64_t>& expires_in_days) {
    // Absent passes; 0 is refused and 1 is the smallest number of days accepted.
    if (expires_in_days && *expires_in_days < 1)
        return base::invalid_input_error("API key expiration must be at least one day.");
    return {};
}

template <typename T>
void put_if_present(nlohmann::ordered_json& body, const char* member, const std::optional<T>& value) {
    // An absent value leaves the member out altogether, while a present 0 or empty list is still
    // written.
    if (value) body[member] = *value;
}

// The fields the creation and the update request both read, both spellings accepted.
std::vector<util::JsonField> request_fields() {
    // Returned by value, so the update reader can add its own fields to its copy.
    return {{"name"},
            {"description"},
            {"groupId", "group_id"},
            {"platform"},
            {"customKey", "custom_key"},
            {"expiresInDays", "expires_in_days"},
            {"expiresAt", "expires_at"},
            {"quota"},
            {"rateLimit5h", "rate_limit_5h"},
            {"rateLimit1d", "rate_limit_1d"},
            {"rateLimit7d", "rate_limit_7d"},
            {"ipWhitelist", "ip_whitelist"},
            {"ipBlacklist", "ip_blacklist"}};
}

// Every field of the update is optional (null is absent); the creation's plain fields refuse null.
template <typename Request>
void read_request_fields(util::RecordReader& r, Request& q) {
    // One template serves both structs although the types differ: name is a plain string in the
    // creation and an optional one in the update. Each name read here must appear in
    // request_fields.
    r.optional("name", q.name);
    r.optional("description", q.description);
    r.optional("groupId", q.group_id);
    r.optional("platform", q.platform);
    r.optional("customKey", q.custom_key);
    r.optional("expiresInDays", q.expires_in_days);
    r.optional("expiresAt", q.expires_at);
    r.optional("quota", q.quota);
    r.optional("rateLimit5h", q.rate_limit_5h);
    r.optional("rateLimit1d", q.rate_limit_1d);
    r.optional("rateLimit7d", q.rate_limit_7d);
    r.optional("ipWhitelist", q.ip_whitelist);
    r.optional("ipBlacklist", q.ip_blacklist);
}

}  // namespace

base::Result<CreateKeyRequest> read_create_key_request(const nlohmann::json& value) {
    util::RecordReader r(util::JsonNode(value), "CreateKeyRequest", request_fields());
    CreateKeyRequest q;
    read_request_fields(r, q);
    if (!r.ok()) return r.error();
    return q;
}

base::Result<UpdateKeyRequest> read_update_key_request(const nlohmann::json& value) {
    std::vector<util::JsonField> fields = request_fields();
    // The update needs to know which key it changes, so it adds an id, also accepted as keyId, and
    // the usable switch to the common fields.
    fields.insert(fields.begin(), {"id", "keyId"});
    fields.push_back({"usable"});
    util::RecordReader r(util::JsonNode(value), "UpdateKeyRequest", std::move(fields));
    UpdateKeyRequest q;
    r.required("id", q.id);
    read_request_fields(r, q);
    r.optional("usable", q.usable);
    if (!r.ok()) return r.error();
    return q;
}

bool is_custom_key_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        // Spelled-out ranges do not depend on the locale as isalnum does. The bytes of a character
        // such as "é" fall in none of them, so it is refused.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

base::Status check_create_key_request(const CreateKeyRequest& q) {
    if (util::is_blank(q.name)) return base::invalid_input_error("API key name is required.");
    // An omitted groupId leaves the initial 0 and is caught here.
    if (q.group_id < 1) return base::invalid_input_error("An API key group is required.");
    if (base::Status limits = check_limits(q.quota, q.rate_limit_5h, q.rate_limit_1d, q.rate_limit_7d);
        !limits) {
        return limits;
    }
    if (base::Status expiry = check_expiry(q.expires_in_days); !expiry) return expiry;
    // The length test is what refuses an empty custom key, since is_custom_key_text accepts empty
    // text. No custom key at all passes.
    if (q.custom_key && (q.custom_key->size() < shortest_custom_key || !is_custom_key_text(*q.custom_key))) {
        return base::invalid_input_error(
            "A custom API key must contain at least 16 letters, numbers, underscores, or hyphens.");
    }
    return {};
}

base::Status check_update_key_request(const UpdateKeyRequest& q) {
    // The name is not checked for an update, because update_key_body turns a blank one into null.
    if (q.id < 1) return base::invalid_input_error("The API key ID is invalid.");
    if (base::Status limits = check_limits(q.quota, q.rate_limit_5h, q.rate_limit_1d, q.rate_limit_7d);
        !limits) {
        return limits;
    }
    return check_expiry(q.expires_in_days);
}

nlohmann::ordered_json create_key_body(const CreateKeyRequest& q) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // These four members are sent even when empty; the optional ones follow only if the request
    // has them.
    body["name"] = q.name;
    body["description"] = q.description;
    body["group_id"] = q.group_id;
    body["platform"] = q.platform;
    put_if_present(body, "custom_key", q.custom_key);
    put_if_present(body, "expires_in_days", q.expires_in_days);
    put_if_present(body, "quota", q.quota);
    put_if_present(body, "rate_limit_5h", q.rate_limit_5h);
    put_if_present(body, "rate_limit_1d", q.rate_limit_1d);
    put_if_present(body, "rate_limit_7d", q.rate_limit_7d);
    put_if_present(body, "ip_whitelist", q.ip_whitelist);
    put_if_present(body, "ip_blacklist", q.ip_blacklist);
    return body;
}

nlohmann::ordered_json update_key_body(const UpdateKeyRequest& q) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // A key the relay keeps without a name is saved with its name left alone: a blank name never
    // asks the relay to rename a key to nothing.
    body["name"] = q.name && !util::is_blank(*q.name) ? nlohmann::ordered_json(*q.name) : nullptr;
    body["group_id"] = util::json_or_null(q.group_id);
    // Three outcomes: true gives "active", false gives "inactive", absent gives null. Wrapping the
    // text in ordered_json gives both branches one type, so nullptr becomes a JSON null.
    body["status"] = q.usable ? nlohmann::ordered_json(*q.usable ? "active" : "inactive") : nullptr;
    // From here on an absent value is sent as empty or zero, exactly like one set that way on
    // purpose. A request with only a quota of 5 also sends two empty lists, an empty expires_at
    // and three limits of 0.
    body["ip_whitelist"] = q.ip_whitelist.value_or(std::vector<std::string>{});
    body["ip_blacklist"] = q.ip_blacklist.value_or(std::vector<std::string>{});
    body["quota"] = q.quota.value_or(0.0);
    body["expires_at"] = q.expires_at.value_or("");
    body["rate_limit_5h"] = q.rate_limit_5h.value_or(0.0);
    body["rate_limit_1d"] = q.rate_limit_1d.value_or(0.0);
    body["rate_limit_7d"] = q.rate_limit_7d.value_or(0.0);
    return body;
}

}  // namespace varnel::keys
