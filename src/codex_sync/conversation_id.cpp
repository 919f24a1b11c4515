/*
 * Works out a session file's conversation from its first line or, failing that, from its name.
 * Both entry points that start from a line or a file end in the overload taking parsed JSON, which
 * sets the order of the sources and the lower case. A line that is missing, too long or not parsed
 * leaves the JSON null; the lookups reject null, so the file name then decides.
 */
#include "codex_sync/conversation_id.hpp"

#include <string_view>

#include "codex_sync/rollout_io.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the shape only, 8-4-4-4-12 hex digits in either case; the version digits inside are not
// looked at.
bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::optional<std::string> uuid_at(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto id = object.find("id");
    if (id == object.end() || !id->is_string() || !is_uuid(id->get_ref<const std::string&>()))
        return std::nullopt;
    return id->get<std::string>();
}

std::optional<std::string> id_in_meta(const nlohmann::json& meta) {
    if (!meta.is_object()) return std::nullopt;
    auto payload = meta.find("payload");
    // A payload without a valid id does not end the search: the top-level id is still tried.
    if (payload != meta.end()) {
        if (auto id = uuid_at(*payload)) return id;
    }
    return uuid_at(meta);
}

std::optional<std::string> id_in_file_name(const fs::path& session_file) {
    const std::string stem = session_file.stem().string();
    if (stem.size() < 36) return std::nullopt;
    const std::string_view tail = std::string_view(stem).substr(stem.size() - 36);
    if (!is_uuid(tail)) return std::nullopt;
    // The tail must be the whole name or follow a dash. "rollout-x-" before the UUID passes, while
    // "rollout-xa" does not, since the 36 characters would then be cut out of a longer word.
    if (stem.size() > 36 && stem[stem.size() - 37] != '-') return std::nullopt;
    return std::string(tail);
}

}  // namespace

std::optional<std::string> session_conversation_id(const nlohmann::json& meta, const fs::path& session_file) {
    std::optional<std::string> id = id_in_meta(meta);
    if (!id) id = id_in_file_name(session_file);
    if (id) *id = util::ascii_lower(*id);
    return id;
}

std::optional<std::string> session_conversation_id_of_line(std::string_view first_line,
                                                           const fs::path& session_file) {
    // As read_first_rollout_line gives it: without its line ending, within the bound, valid UTF-8.
    if (first_line.ends_with('\n')) first_line.remove_suffix(1);
    // Taken off after the line feed: in "\r\n" the carriage return is last only once "\n" is gone.
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    nlohmann::json meta;
    if (!first_line.empty() && first_line.size() <= max_session_meta_bytes &&
        util::is_valid_utf8(first_line)) {
        if (auto parsed = parse_session_meta(first_line)) meta = std::move(parsed).value();
    }
    return session_conversation_id(meta, session_file);
}

std::optional<std::string> session_conversation_id(const fs::path& session_file) {
    nlohmann::json meta;
    if (auto line = read_first_rollout_line(session_file); line && line->has_value()) {
        if (auto parsed = parse_session_meta(**line)) meta = std::move(parsed).value();
    }
    return session_conversation_id(meta, session_file);
}

}  // namespace varnel::codex_sync
