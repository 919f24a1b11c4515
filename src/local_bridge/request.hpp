#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "local_bridge/signature.hpp"

namespace varnel::bridge {

// Turns a Messages request body into the Responses request body for the upstream model `model`,
// restoring the reasoning items of thinking blocks that verify under `context`. Fails with a fixed
// message (answered with status 400); nothing is sent upstream then.
base::Result<nlohmann::json> messages_to_responses_request(const nlohmann::json& request,
                                                           const std::string& model, bool stream,
                                                           const ThinkingSignatureContext* context);

// The instructions text of a system value: a text, or an array of text blocks joined by "\n".
base::Result<std::string> system_to_instructions(const nlohmann::json& value);

// The "input_image" content part of a base64 image block.
base::Result<nlohmann::json> image_block_to_input_image(const nlohmann::json& block);

}  // namespace varnel::bridge
