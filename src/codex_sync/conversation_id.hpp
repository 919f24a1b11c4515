#pragma once

// Which conversation a session file belongs to, as Codex names it: in its writer locks, in its turn
// index and in its `threads` rows.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnel::codex_sync {

// The conversation of a session file whose first line is `meta`: its `payload.id`, else the
// top-level `id` older versions wrote, else the UUID that ends the file's name (Codex names a file
// "rollout-{time}-{id}.jsonl"); lower case, as Codex writes it. Only a UUID counts, since it
// becomes a file name; nullopt when none is one.
std::optional<std::string> session_conversation_id(const nlohmann::json& meta,
                                                   const std::filesystem::path& session_file);

// The same, reading the file's first line; the file's name alone when that line cannot be read.
std::optional<std::string> session_conversation_id(const std::filesystem::path& session_file);

}  // namespace varnel::codex_sync
