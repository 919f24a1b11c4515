#pragma once

// The Claude Desktop slot set: kept by the bridge's routes and answered in the key catalogue's
// model directories, read and written here for both.

#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "util/json_record.hpp"

namespace varnel::bridge {

// The Claude Desktop slot assignment; empty texts are unassigned slots.
struct ClaudeDesktopModels {
    std::string sonnet;
    std::string opus;
    std::string haiku;
    std::string fable;
    std::string sonnet1m;
    std::string opus1m;
    std::string haiku1m;
    std::string fable1m;
    bool one_million_context = false;
};

// A `ClaudeDesktopModels` from a JSON object (or, where `array_form` accepts it, an array by
// position): the nine members matched exactly, others ignored, a member twice or of the wrong
// type refuses it. Every reader of the slot set uses this one.
base::Result<ClaudeDesktopModels> read_claude_desktop_models(const util::JsonNode& node,
                                                             util::ArrayForm array_form);

// The nine slots as an object, in the order the reader's table gives them.
nlohmann::ordered_json write_claude_desktop_models(const ClaudeDesktopModels& models);

}  // namespace varnel::bridge
