#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::keys {

// One relay API key, with its full secret text.
struct KeyRecord {
    std::int64_t id = 0;
    std::string key;
    std::int64_t group_id = 0;
    std::string group_name;
    std::string platform;
    double quota = 0;
    double quota_used = 0;
    std::string expires_at;
    std::string last_used_at;
    double rate_limit_5h = 0;
    double rate_limit_1d = 0;
    double rate_limit_7d = 0;
    std::vector<std::string> ip_whitelist;
    std::vector<std::string> ip_blacklist;
    std::string status;
    bool usable = true;
};

// One key as the key list shows it; `key` is always empty once it leaves the back end.
struct KeySummary {
    std::int64_t id = 0;
    std::string masked_key;
    std::string key;
    std::int64_t group_id = 0;
    std::string status;
    std::string group_name;
    std::vector<std::string> compatible_client_ids;
    double quota = 0;
    double quota_used = 0;
    double total_actual_cost = 0;
    std::string expires_at;
    std::string last_used_at;
    bool usable = true;
    double rate_limit_5h = 0;
    double rate_limit_1d = 0;
    double rate_limit_7d = 0;
    std::string name;
    std::string description;
    std::string platform;
    double rate_multiplier = 0;
    std::vector<std::string> ip_whitelist;
    std::vector<std::string> ip_blacklist;
};

struct KeyGroup {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::string platform;
    std::optional<double> rate_multiplier;
    std::optional<double> user_rate_multiplier;
};

// The data of one key-list page: records under `list`, summaries under `keys` or `items`.
struct KeyListData {
    enum class Form { list, keys, items };
    Form form = Form::list;
    std::vector<KeyRecord> records;     // the list form
    std::vector<KeySummary> summaries;  // the keys and items forms
};

inline constexpr const char* key_list_data_mismatch =
    "data did not match any variant of untagged enum KeyListData";

base::Result<KeyRecord> read_key_record(const util::JsonNode& node);
base::Result<KeySummary> read_key_summary(const util::JsonNode& node);
base::Result<KeyGroup> read_key_group(const util::JsonNode& node);
base::Result<std::vector<KeyGroup>> read_key_groups(const util::JsonNode& node);
base::Result<KeyListData> read_key_list_data(const util::JsonNode& node);

nlohmann::ordered_json write_key_record(const KeyRecord& record);
nlohmann::ordered_json write_key_summary(const KeySummary& summary);
nlohmann::ordered_json write_key_summaries(const std::vector<KeySummary>& summaries);
nlohmann::ordered_json write_key_group(const KeyGroup& group);
nlohmann::ordered_json write_key_groups(const std::vector<KeyGroup>& groups);

// "****" for fewer than 13 characters, else the first 6, "****" and the last 4 (characters,
// not bytes).
std::string mask_api_key(std::string_view key);

// Marks "inactive" keys unusable, masks a blank maskedKey from the key, and clears every key.
std::vector<KeySummary> normalize_key_summaries(std::vector<KeySummary> summaries);

KeySummary key_summary_from_record(KeyRecord record);

// The summaries one page contributes, in page order.
std::vector<KeySummary> key_list_summaries(KeyListData data);

}  // namespace varnel::keys
