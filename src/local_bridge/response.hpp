#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "local_bridge/signature.hpp"

namespace varnel::bridge {

// The content blocks (a JSON array) of a Responses object: text, tool use, and thinking blocks
// signed under `context` (reasoning items are left out without one). Fails with a fixed message.
base::Result<nlohmann::json> responses_to_message_content(const nlohmann::json& response,
                                                          const ThinkingSignatureContext* context);

// The same checks as responses_to_message_content, without building the blocks: how a stream
// validates its completed response.
base::Status check_responses_content(const nlohmann::json& response);

// "end_turn", "tool_use" or "max_tokens" from the response's status, or the failure message.
base::Result<std::string> responses_stop_reason(const nlohmann::json& response, bool has_tool_use);

// The Messages usage object (four counters); never fails.
nlohmann::json responses_usage_to_message_usage(const nlohmann::json& response);

// The non-streamed Messages answer for an upstream Responses body; a failure is answered with
// status 502 and its message. `client_model` is the model name as the client sent it.
base::Result<nlohmann::json> assemble_message_answer(std::string_view upstream_body,
                                                     const std::string& client_model,
                                                     const ThinkingSignatureContext* context);

}  // namespace varnel::bridge
