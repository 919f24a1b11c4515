/*
 * Converts key, summary and group records between JSON and structs, and reduces keys to summaries
 * that show only a masked form of the secret. Each record reader declares the spellings it
 * accepts, fills a struct whose initial values stand for absent members, and asks the RecordReader
 * once at the end whether all went well. A key-list page may come in three forms;
 * key_list_summaries brings them to one list by converting full records and normalizing ready
 * summaries, and both paths leave the key text empty. The writers emit camelCase names in a fixed
 * order.
 */
#include "keys/key_records.hpp"

#include <cmath>
#include <utility>

#include "util/text.hpp"

namespace varnel::keys {
namespace {

using util::JsonField;
using util::JsonNode;
using util::RecordReader;

// Matched exactly, case included. Any other status text leaves usable as it was read.
constexpr std::string_view inactive_status = "inactive";
// The mask shows 6 + 4 = 10 characters, so a key of this length still has 3 hidden.
constexpr std::size_t shortest_masked_key = 13;

// A number that is not finite is written as null.
nlohmann::ordered_json number(double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// An absent value and one that is not finite both become null, so the member is written in either
// case.
nlohmann::ordered_json optional_number(const std::optional<double>& value) {
    if (!value) return nullptr;
    return number(*value);
}

// A member whose null reads as its default.
template <typename T>
void nullable(RecordReader& r, std::string_view name, T& out) {
    // The optional is a staging place: if it stays empty, out keeps the value it already had. That
    // is how usable remains true and a limit remains 0 when the relay sends null.
    std::optional<T> value;
    r.optional(name, value);
    if (value) out = std::move(*value);
}

// The members that a key record and a key summary read by the same rules. quotaUsed is not among
// them: only the record knows its third spelling.
template <typename Key>
void read_shared_key_members(RecordReader& r, Key& k) {
    // The two structs share no base type; the template works because these members have the same
    // names in both. A member added here must also be declared in the field lists of both readers.
    // Only id is required; the others fall back to the struct's initial values when absent.
    r.required("id", k.id);
    r.optional("key", k.key);
    nullable(r, "groupId", k.group_id);
    r.optional("groupName", k.group_name);
    r.optional("platform", k.platform);
    nullable(r, "quota", k.quota);
    nullable(r, "expiresAt", k.expires_at);
    nullable(r, "lastUsedAt", k.last_used_at);
    nullable(r, "rateLimit5h", k.rate_limit_5h);
    nullable(r, "rateLimit1d", k.rate_limit_1d);
    nullable(r, "rateLimit7d", k.rate_limit_7d);
    nullable(r, "ipWhitelist", k.ip_whitelist);
    nullable(r, "ipBlacklist", k.ip_blacklist);
    r.optional("status", k.status);
    nullable(r, "usable", k.usable);
}

std::vector<JsonField> key_record_fields(const JsonNode& node) {
    // The first name is the one the read calls use, the second an accepted alternative. The list
    // depends on the node: sixteen fields, plus a seventeenth when the record is an object.
    std::vector<JsonField> fields = {
        {"id"},
        {"key"},
        {"groupId", "group_id"},
        {"groupName", "group_name"},
        {"platform"},
        {"quota"},
        {"quotaUsed", "quota_used"},
        {"expiresAt", "expires_at"},
        {"lastUsedAt", "last_used_at"},
        {"rateLimit5h", "rate_limit_5h"},
        {"rateLimit1d", "rate_limit_1d"},
        {"rateLimit7d", "rate_limit_7d"},
        {"ipWhitelist", "ip_whitelist"},
        {"ipBlacklist", "ip_blacklist"},
        {"status"},
        {"usable"},
    };
    // The record's third spelling of quotaUsed; only an object can carry it.
    if (node.value().is_object()) fields.push_back({"used_quota"});
    return fields;
}

// quotaUsed under any of its three spellings; two of them at once refuse the record.
void read_quota_used(RecordReader& r, const JsonNode& node, double& out) {
    // Checked by hand because used_quota is declared as a field of its own, so the reader cannot
    // know that it means the same value as quotaUsed. {"quota_used": 3, "used_quota": 3} is
    // refused although the numbers agree, and a null counts as present too.
    if (node.value().is_object() && node.value().contains("used_quota") &&
        (node.value().contains("quotaUsed") || node.value().contains("quota_used"))) {
        // The condition has shown that the member exists, which is what permits dereferencing the
        // lookup. The error is tied to the used_quota node.
        r.fail(util::json_read_error("duplicate field `quotaUsed`"), *node.member("used_quota"));
        return;
    }
    nullable(r, "quotaUsed", out);
    // After the check above at most one of the two reads finds a value, so this one cannot
    // overwrite the first. With neither present, out keeps its initial value.
    if (node.value().is_object()) nullable(r, "used_quota", out);
}

template <typename T>
base::Result<std::vector<T>> read_form(const JsonNode& node, std::string_view member,
                                       base::Result<T> (*read)(const JsonNode&)) {
    // A missing member gives an error just as a malformed list does, so the caller can go on to
    // the next form without telling the two apart.
    std::optional<JsonNode> list = node.member(member);
    if (!list) return util::json_read_error(key_list_data_mismatch);
    return util::read_list(*list, read);
}

// The last `count` characters; never splits a character.
std::string_view last_chars(std::string_view text, std::size_t count) {
    const std::size_t total = util::char_count(text);
    // Besides returning short text whole, this keeps the unsigned subtraction below from wrapping
    // around.
    if (total <= count) return text;
    // Counts characters but cuts at a byte offset. For the last 2 of "aé日b", the first 2
    // characters take 3 bytes in UTF-8, so the result starts at byte 3 and is "日b".
    const std::size_t skipped = util::take_chars(text, total - count).size();
    return text.substr(skipped);
}

}  // namespace

base::Result<KeyRecord> read_key_record(const JsonNode& node) {
    RecordReader r(node, "KeyRecord", key_record_fields(node), util::ArrayForm::accepted);
    KeyRecord k;
    read_shared_key_members(r, k);
    read_quota_used(r, node, k.quota_used);
    // The reads above return nothing; a failure is kept in the reader. This check must therefore
    // follow the last read, or a half-filled record could be returned as valid.
    if (!r.ok()) return r.error();
    return k;
}

base::Result<KeySummary> read_key_summary(const JsonNode& node) {
    RecordReader r(node, "KeySummary",
                   {
                       {"id"},
                       {"maskedKey", "masked_key"},
                       {"key"},
                       {"groupId", "group_id"},
                       {"status"},
                       {"groupName", "group_name"},
                       {"compatibleClientIds", "compatible_client_ids"},
                       {"quota"},
                       {"quotaUsed", "quota_used"},
                       {"totalActualCost", "total_actual_cost"},
                       {"expiresAt", "expires_at"},
                       {"lastUsedAt", "last_used_at"},
                       {"usable"},
                       {"rateLimit5h", "rate_limit_5h"},
                       {"rateLimit1d", "rate_limit_1d"},
                       {"rateLimit7d", "rate_limit_7d"},
                       {"name"},
                       {"description"},
                       {"platform"},
                       {"rateMultiplier", "rate_multiplier"},
                       {"ipWhitelist", "ip_whitelist"},
                       {"ipBlacklist", "ip_blacklist"},
                   },
                   util::ArrayForm::accepted);
    KeySummary s;
    read_shared_key_members(r, s);
    // Both the masked and the full key are read, because normalize_key_summaries builds the mask
    // from the full one when the relay sends no usable mask.
    r.optional("maskedKey", s.masked_key);
    r.optional("compatibleClientIds", s.compatible_client_ids);
    nullable(r, "quotaUsed", s.quota_used);
    nullable(r, "totalActualCost", s.total_actual_cost);
    r.optional("name", s.name);
    r.optional("description", s.description);
    r.optional("rateMultiplier", s.rate_multiplier);
    if (!r.ok()) return r.error();
    return s;
}

base::Result<KeyGroup> read_key_group(const JsonNode& node) {
    RecordReader r(node, "KeyGroup",
                   {{"id"},
                    {"name"},
                    {"description"},
                    {"platform"},
                    {"rateMultiplier", "rate_multiplier"},
                    {"userRateMultiplier", "user_rate_multiplier"}},
                   util::ArrayForm::accepted);
    KeyGroup g;
    r.required("id", g.id);
    r.optional("name", g.name);
    nullable(r, "description", g.description);
    r.optional("platform", g.platform);
    // Both rates stay optional so that a missing rate can be told from a rate of 0. The user's
    // rate may be replaced later by read_key_groups_with_rates.
    r.optional("rateMultiplier", g.rate_multiplier);
    r.optional("userRateMultiplier", g.user_rate_multiplier);
    if (!r.ok()) return r.error();
    return g;
}

base::Result<std::vector<KeyGroup>> read_key_groups(const JsonNode& node) {
    return util::read_list(node, read_key_group);
}

base::Result<KeyListData> read_key_list_data(const JsonNode& node) {
    // The forms are told apart by member name, which only an object has.
    if (!node.value().is_object()) return util::json_read_error(key_list_data_mismatch);
    KeyListData data;
    // The first form that reads without error wins. If list and keys are both valid, list is
    // taken; if list is present but malformed and keys is valid, keys is taken.
    if (auto records = read_form(node, "list", read_key_record)) {
        data.form = KeyListData::Form::list;
        data.records = std::move(records).value();
        return data;
    }
    if (auto summaries = read_form(node, "keys", read_key_summary)) {
        data.form = KeyListData::Form::keys;
        data.summaries = std::move(summaries).value();
        return data;
    }
    if (auto summaries = read_form(node, "items", read_key_summary)) {
        data.form = KeyListData::Form::items;
        data.summaries = std::move(summaries).value();
        return data;
    }
    // The errors of the single attempts are dropped, so a bad member inside one record is reported
    // only as this general mismatch.
    return util::json_read_error(key_list_data_mismatch);
}

nlohmann::ordered_json write_key_record(const KeyRecord& k) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = k.id;
    // The full key text goes into the output, so the result has to be handled as a secret.
    out["key"] = k.key;
    out["groupId"] = k.group_id;
    out["groupName"] = k.group_name;
    out["platform"] = k.platform;
    out["quota"] = number(k.quota);
    out["quotaUsed"] = number(k.quota_used);
    out["expiresAt"] = k.expires_at;
    out["lastUsedAt"] = k.last_used_at;
    out["rateLimit5h"] = number(k.rate_limit_5h);
    out["rateLimit1d"] = number(k.rate_limit_1d);
    out["rateLimit7d"] = number(k.rate_limit_7d);
    out["ipWhitelist"] = k.ip_whitelist;
    out["ipBlacklist"] = k.ip_blacklist;
    out["status"] = k.status;
    out["usable"] = k.usable;
    return out;
}

nlohmann::ordered_json write_key_summary(const KeySummary& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = s.id;
    out["maskedKey"] = s.masked_key;
    // Written as it stands. It is empty only if the summary has been through
    // normalize_key_summaries or key_summary_from_record.
    out["key"] = s.key;
    out["groupId"] = s.group_id;
    out["status"] = s.status;
    out["groupName"] = s.group_name;
    out["compatibleClientIds"] = s.compatible_client_ids;
    out["quota"] = number(s.quota);
    out["quotaUsed"] = number(s.quota_used);
    out["totalActualCost"] = number(s.total_actual_cost);
    out["expiresAt"] = s.expires_at;
    out["lastUsedAt"] = s.last_used_at;
    out["usable"] = s.usable;
    out["rateLimit5h"] = number(s.rate_limit_5h);
    out["rateLimit1d"] = number(s.rate_limit_1d);
    out["rateLimit7d"] = number(s.rate_limit_7d);
    out["name"] = s.name;
    out["description"] = s.description;
    out["platform"] = s.platform;
    out["rateMultiplier"] = number(s.rate_multiplier);
    out["ipWhitelist"] = s.ip_whitelist;
    out["ipBlacklist"] = s.ip_blacklist;
    return out;
}

nlohmann::ordered_json write_key_summaries(const std::vector<KeySummary>& summaries) {
    // Starting from an array makes an empty vector come out as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const KeySummary& s : summaries) out.push_back(write_key_summary(s));
    return out;
}

nlohmann::ordered_json write_key_group(const KeyGroup& g) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = g.id;
    out["name"] = g.name;
    out["description"] = g.description;
    out["platform"] = g.platform;
    out["rateMultiplier"] = optional_number(g.rate_multiplier);
    out["userRateMultiplier"] = optional_number(g.user_rate_multiplier);
    return out;
}

nlohmann::ordered_json write_key_groups(const std::vector<KeyGroup>& groups) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const KeyGroup& g : groups) out.push_back(write_key_group(g));
    return out;
}

std::string mask_api_key(std::string_view key) {
    // A short key shows none of its characters. With 13, "abcdefghijklm" becomes "abcdef****jklm";
    // the four stars are fixed, so the mask does not tell the key's length.
    if (util::char_count(key) < shortest_masked_key) return "****";
    return std::string(util::take_chars(key, 6)) + "****" + std::string(last_chars(key, 4));
}

std::vector<KeySummary> normalize_key_summaries(std::vector<KeySummary> summaries) {
    for (KeySummary& s : summaries) {
        // This only ever takes usability away: a key the relay marks unusable stays so whatever
        // its status.
        if (s.status == inactive_status) s.usable = false;
        // Has to run before the key is cleared, since the mask is made from it. A mask sent by the
        // relay is kept, and if both texts are blank the mask stays blank.
        if (util::is_blank(s.masked_key) && !util::is_blank(s.key)) s.masked_key = mask_api_key(s.key);
        s.key.clear();
    }
    return summaries;
}

// The secret is used only for the mask and is not copied into the summary. Name, description and
// client ids stay empty because a record has none.
KeySummary key_summary_from_record(KeyRecord record) {
    KeySummary s;
    s.id = record.id;
    s.masked_key = mask_api_key(record.key);
    s.group_id = record.group_id;
    s.status = std::move(record.status);
    s.group_name = std::move(record.group_name);
    s.quota = record.quota;
    s.quota_used = record.quota_used;
    s.total_actual_cost = 0;
    s.expires_at = std::move(record.expires_at);
    s.last_used_at = std::move(record.last_used_at);
    // Tests s.status because record.status has already been moved from at this point.
    s.usable = record.usable && s.status != inactive_status;
    s.rate_limit_5h = record.rate_limit_5h;
    s.rate_limit_1d = record.rate_limit_1d;
    s.rate_limit_7d = record.rate_limit_7d;
    s.platform = std::move(record.platform);
    // A record carries no multiplier, so 1.0 is set in place of the struct's initial 0.
    s.rate_multiplier = 1.0;
    s.ip_whitelist = std::move(record.ip_whitelist);
    s.ip_blacklist = std::move(record.ip_blacklist);
    return s;
}

std::vector<KeySummary> key_list_summaries(KeyListData data) {
    // The form tells which of the two vectors is filled. Ready summaries still need normalizing,
    // as they may arrive with a full key.
    if (data.form != KeyListData::Form::list) return normalize_key_summaries(std::move(data.summaries));
    std::vector<KeySummary> summaries;
    summaries.reserve(data.records.size());
    for (KeyRecord& record : data.records) summaries.push_back(key_summary_from_record(std::move(record)));
    return summaries;
}

}  // namespace varnel::keys
