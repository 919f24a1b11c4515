#pragma once

#include <cstdint>
#include <string>

#include "base/errors.hpp"
#include "keys/key_records.hpp"
#include "keys/relay_context.hpp"

namespace varnel::keys {

// "keys/{id}": the id in decimal, a negative one with its sign.
std::string key_path(std::int64_t key_id);

// GET keys/{id} with the session's token: the key with its full secret text, as the relay sent it.
base::Result<KeyRecord> fetch_api_key(const RelayContext& relay, const std::string& access_token,
                                      std::int64_t key_id);

}  // namespace varnel::keys
