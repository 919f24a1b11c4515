#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnel::bridge {

// The signing context of one bridge request on one route. `key` is the route's upstream API key:
// a secret that is only ever used as the HMAC key.
struct ThinkingSignatureContext {
    std::string model;     // the upstream model id the request was mapped to
    std::string upstream;  // the route's upstream base
    std::string key;       // the route's upstream key, as UTF-8 bytes
};

inline constexpr std::string_view thinking_signature_tag = "vx-r1";
inline constexpr std::size_t max_signed_encrypted_content = 1'048'576;
inline constexpr std::size_t max_signed_item_id = 256;
inline constexpr std::size_t max_signature_text = 1'500'000;

// The signature text that carries a reasoning output item inside a thinking block, or none when
// there is no context or the item cannot be signed.
std::optional<std::string> make_thinking_signature(const nlohmann::json& item,
                                                   const ThinkingSignatureContext* context);

// The reasoning item stored in a thinking block's signature when it verifies under `context`;
// none otherwise. Never reports why.
std::optional<nlohmann::json> verify_thinking_signature(const nlohmann::json& block,
                                                        const ThinkingSignatureContext* context);

}  // namespace varnel::bridge
