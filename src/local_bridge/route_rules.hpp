#pragma once

// The pure rules a bridge request is served by: model mapping, output-token limits, thinking
// settings and the local token estimate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_bridge/state.hpp"

namespace varnel::bridge {

inline constexpr std::uint32_t default_max_tokens = 8192;
inline constexpr std::uint32_t route_output_ceiling = 32'768;
inline constexpr std::uint64_t thinking_budget_default = 2048;
inline constexpr std::uint64_t token_estimate_surcharge = 128;

// The upstream model id for a requested name, or none when the route does not map it.
std::optional<std::string> resolve_bridge_model(const BridgeRoute& route, const std::string& name);

// The local token estimate of a request body (saturating).
std::uint64_t estimate_request_tokens(const nlohmann::json& value);

// The body's `max_tokens` when it is a non-negative integer (saturated to 32 bits), else 8192.
std::uint32_t requested_max_tokens(const nlohmann::json& body);

// The model's own output ceiling, else the route's (0: none).
std::uint32_t model_max_output_tokens(const BridgeRoute& route, const std::string& model);

// The body's `thinking`, inserted as {"type":"enabled","budget_tokens":2048} when absent.
nlohmann::json& thinking_or_default(nlohmann::json& body);
// Adds `budget_tokens` 2048 to a thinking object that has none.
void budget_tokens_or_default(nlohmann::json& thinking);

// The pass-through rewrite of a Messages body for the upstream model: model, max_tokens and the
// thinking settings the route allows. Returns the max_tokens sent.
std::uint32_t rewrite_passthrough_body(nlohmann::json& body, const BridgeRoute& route,
                                       const std::string& upstream_model);
// The body of the single retry after a 400: a smaller max_tokens, no thinking, no output_config.
nlohmann::json passthrough_retry_body(const nlohmann::json& first_body, std::uint32_t first_max_tokens);

// {"data":[{"display_name","id","type":"model"}...],"has_more":false}
nlohmann::json bridge_models_list(const std::vector<std::string>& models);

// A relay failure status as the local client gets it: 100 to 999 kept, 3xx and the rest 502.
int map_relay_status(int status);

}  // namespace varnel::bridge
