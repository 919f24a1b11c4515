#pragma once

#include <cstdint>
#include <string>

#include "app/errors.hpp"
#include "keys/key_records.hpp"
#include "keys/relay_context.hpp"

namespace varnel::keys {

// "keys/{id}": the id in decimal, a negative one with its sign.
std::string key_path(std::int64_t key_id);

// The relay's data check for a KeyRecord, for envelopes read strictly.
bool is_key_record(const nlohmann::json& data);

// A KeyRecord from the data of an envelope that passed is_key_record.
KeyRecord key_record_from_data(const nlohmann::json& data);

// GET keys/{id} with the session's token: the key with its full secret text, as the relay sent it.
app::Result<KeyRecord> fetch_api_key(const RelayContext& relay, const std::string& access_token,
                                     std::int64_t key_id);

}  // namespace varnel::keys
