#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::keys {

struct CreateKeyRequest {
    std::string name;
    std::string description;
    std::int64_t group_id = 0;
    std::string platform;
    std::optional<std::string> custom_key;
    std::optional<std::int64_t> expires_in_days;
    std::optional<std::string> expires_at;  // read, never sent
    std::optional<double> quota;
    std::optional<double> rate_limit_5h;
    std::optional<double> rate_limit_1d;
    std::optional<double> rate_limit_7d;
    std::optional<std::vector<std::string>> ip_whitelist;
    std::optional<std::vector<std::string>> ip_blacklist;
};

struct UpdateKeyRequest {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> description;  // accepted, never sent
    std::optional<std::int64_t> group_id;
    std::optional<std::string> platform;    // accepted, never sent
    std::optional<std::string> custom_key;  // accepted, never sent
    std::optional<std::int64_t> expires_in_days;
    std::optional<double> quota;
    std::optional<bool> usable;
    std::optional<std::string> expires_at;
    std::optional<double> rate_limit_5h;
    std::optional<double> rate_limit_1d;
    std::optional<double> rate_limit_7d;
    std::optional<std::vector<std::string>> ip_whitelist;
    std::optional<std::vector<std::string>> ip_blacklist;
};

// The command arguments, both spellings of every field accepted (both at once refused).
base::Result<CreateKeyRequest> read_create_key_request(const nlohmann::json& value);
base::Result<UpdateKeyRequest> read_update_key_request(const nlohmann::json& value);

// Only A-Z, a-z, 0-9, "_" and "-" (true for the empty text).
bool is_custom_key_text(std::string_view text);

// The local rules, first failure first, each an "invalidInput" with its fixed message.
base::Status check_create_key_request(const CreateKeyRequest& request);
base::Status check_update_key_request(const UpdateKeyRequest& request);

// The bodies sent to the relay, members in the relay's order.
nlohmann::ordered_json create_key_body(const CreateKeyRequest& request);
nlohmann::ordered_json update_key_body(const UpdateKeyRequest& request);

}  // namespace varnel::keys
