#include "keys/key_fetch.hpp"

#include "app/api.hpp"

namespace varnel::keys {

std::string key_path(std::int64_t key_id) {
    return "keys/" + std::to_string(key_id);
}

bool is_key_record(const nlohmann::json& data) {
    return read_key_record(util::JsonNode(data)).ok();
}

KeyRecord key_record_from_data(const nlohmann::json& data) {
    app::Result<KeyRecord> record = read_key_record(util::JsonNode(data));
    return record.ok() ? std::move(record).value() : KeyRecord{};
}

app::Result<KeyRecord> fetch_api_key(const RelayContext& relay, const std::string& access_token,
                                     std::int64_t key_id) {
    app::Result<nlohmann::json> data = app::relay_get(*relay.client, relay.endpoints.api_base,
                                                      key_path(key_id), {}, access_token, is_key_record);
    if (!data) return std::move(data).error();
    return key_record_from_data(*data);
}

}  // namespace varnel::keys
