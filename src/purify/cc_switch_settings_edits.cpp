#include "purify/cc_switch_settings_edits.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/json_member_changes.hpp"
#include "purify/json_text_edit.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using namespace cc_switch;

const std::string app(app_type);

// One of CC Switch's JSON files as written and as read; none when it is not there. A file that
// is there but cannot be read, or is no strict JSON, fails naming it.
struct JsonFileText {
    std::string text;
    nlohmann::json value;
};

base::Result<std::optional<JsonFileText>> read_json_file_text(const fs::path& path) {
    base::Result<std::optional<std::string>> text = clients::read_optional_text_file(path);
    if (!text) return std::move(text).error();
    if (!text->has_value()) return std::optional<JsonFileText>();
    base::Result<nlohmann::json> value = clients::parse_json_text(path, **text);
    if (!value) return std::move(value).error();
    return std::optional<JsonFileText>(JsonFileText{std::move(**text), std::move(*value)});
}

// Whatever the edit, a failure names the file; the reader's words about a key twice name none.
base::CommandError naming_file(const fs::path& path, base::CommandError error) {
    const std::string shown = util::shown_path(path);
    if (error.message.find(shown) == std::string::npos) error.message = shown + ": " + error.message;
    return error;
}

// What the outcome says when settings.json could not be read: CC Switch may still point at a
// provider that is gone, and the user is told which.
CleanupNote unreadable_settings_note(const std::string& error, const std::vector<std::string>& removed) {
    std::string names;
    for (const std::string& name : removed) names += (names.empty() ? "" : "、") + name;
    return {fmt::format(
                "CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的 "
                "provider「{}」：{}",
                names, error),
            removed};
}

// The file's text after `edit`, written when it changed, its path then in `changed`; every byte the
// edit is not about stays. A file that cannot be read, is no strict JSON or cannot be edited is left
// as it is and `unreadable` says why, naming it; only a failed write fails.
base::Status edit_json_file(const fs::path& path,
                            const std::function<base::Result<std::string>(const JsonFileText&)>& edit,
                            std::vector<std::string>& changed, std::string& unreadable,
                            nlohmann::json& record, const WriteAhead& ahead) {
    base::Result<std::optional<JsonFileText>> file = read_json_file_text(path);
    if (!file) {
        unreadable = file.error().message;
        return {};
    }
    if (!file->has_value() || !(*file)->value.is_object()) return {};
    base::Result<std::string> edited = edit(**file);
    if (!edited) {
        unreadable = naming_file(path, std::move(edited).error()).message;
        return {};
    }
    if (*edited == (*file)->text) return {};
    if (base::Status logged = write_ahead_file(ahead, path, (*file)->text, *edited); !logged) return logged;
    if (base::Status written = util::atomic_write(path, *edited, 0644); !written) return written;
    changed.push_back(clients::path_text(path));
    // What the edit itself changed, from the two texts it had in hand.
    if (base::Result<nlohmann::json> after = util::parse_json_strict(*edited))
        record[clients::path_text(path)] = {
            {"members", write_member_changes(compare_json_members((*file)->value, *after))}};
    return {};
}

}  // namespace

base::Status clear_settings_pointer(const fs::path& folder, const std::set<std::string>& ids,
                                    const std::vector<std::string>& removed_names,
                                    std::vector<std::string>& changed, CleanupNote& note,
                                    nlohmann::json& record, const WriteAhead& ahead) {
    const std::string pointer(current_provider_key);
    std::string unreadable;
    base::Status edited = edit_json_file(
        folder / std::string(settings_file),
        [&](const JsonFileText& file) -> base::Result<std::string> {
            const auto named = file.value.find(pointer);
            if (named == file.value.end() || !named->is_string() || ids.count(named->get<std::string>()) == 0)
                return file.text;
            return erase_json_member(file.text, {pointer});
        },
        changed, unreadable, record, ahead);
    if (!unreadable.empty()) note = unreadable_settings_note(unreadable, removed_names);
    return edited;
}

base::Status clean_cc_switch_settings(const fs::path& folder, const std::vector<std::string>& removed_names,
                                      std::vector<std::string>& changed, CleanupNote& note,
                                      nlohmann::json& record, const WriteAhead& ahead) {
    std::string unreadable;
    base::Status settings = edit_json_file(
        folder / std::string(settings_file),
        [](const JsonFileText& file) -> base::Result<std::string> {
            base::Result<std::string> text =
                erase_json_member(file.text, {std::string(current_provider_key)});
            if (!text) return text;
            const auto visible = file.value.find(std::string(visible_apps_member));
            if (visible == file.value.end() || !visible->is_object() || !visible->contains(app)) return text;
            return replace_json_member_value(*text, {std::string(visible_apps_member), app}, false);
        },
        changed, unreadable, record, ahead);
    if (!unreadable.empty()) note = unreadable_settings_note(unreadable, removed_names);
    if (!settings) return settings;
    std::string live_unreadable;
    return edit_json_file(
        folder / std::string(live_state_file),
        [](const JsonFileText& file) {
            return erase_json_member(file.text, {std::string(live_state_apps_member), app});
        },
        changed, live_unreadable, record, ahead);
}

}  // namespace varnel::purify
