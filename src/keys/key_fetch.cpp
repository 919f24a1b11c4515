#include "keys/key_fetch.hpp"

namespace varnel::keys {

std::string key_path(std::int64_t key_id) {
    return "keys/" + std::to_string(key_id);
}

base::Result<KeyRecord> fetch_api_key(const RelayContext& relay, const std::string& access_token,
                                      std::int64_t key_id) {
    return send_signed(relay, signed_relay_request("GET", key_path(key_id), access_token), read_key_record);
}

}  // namespace varnel::keys
