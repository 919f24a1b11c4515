#pragma once

// Which conversation a session file belongs to, as Codex names it: in its writer locks, in its turn
// index and in its `threads` rows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The conversation of each of some session files, by the file's path as given, as worked out from
// first lines read already; nullopt for a file that names none.
using KnownConversations = std::unordered_map<std::string, std::optional<std::string>>;

// The same, from the file's first line as read already (its line break, if any, included).
std::optional<std::string> session_conversation_id_of_line(std::string_view first_line,
                                                           const std::filesystem::path& session_file);

}  // namespace varnel::codex_sync
