#include "purify/cc_switch_settings_edits.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/json_member_changes.hpp"
#include "purify/json_text_edit.hpp"
#include "util/file_edit.hpp"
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

// The edit of one round: none when the file is not there, is no object, or the edit leaves it.
// What stops it (no strict JSON, an edit that cannot be made) goes to `unreadable`, the file left.
std::optional<std::string> edited_text(
    const fs::path& path, const std::optional<std::string>& text,
    const std::function<base::Result<std::string>(const JsonFileText&)>& edit, std::string& unreadable,
    std::optional<nlohmann::json>& value) {
    unreadable.clear();
    value.reset();
    if (!text) return std::nullopt;
    base::Result<nlohmann::json> parsed = clients::parse_json_text(path, *text);
    if (!parsed) {
        unreadable = parsed.error().message;
        return std::nullopt;
    }
    if (!parsed->is_object()) return std::nullopt;
    base::Result<std::string> edited = edit(JsonFileText{*text, *parsed});
    if (!edited) {
        unreadable = naming_file(path, std::move(edited).error()).message;
        return std::nullopt;
    }
    value = std::move(parsed).value();
    return std::move(edited).value();
}

// The file's text after `edit`, written when it changed, its path then in `changed`; every byte the
// edit is not about stays. The edit is made again on the file as CC Switch left it when CC Switch
// writes it meanwhile; one written in every round is left and named in `warnings`. A file that
// cannot be read, is no strict JSON or cannot be edited is left as it is and `unreadable` says why,
// naming it; only a failed write fails.
base::Status edit_json_file(const fs::path& path,
                            const std::function<base::Result<std::string>(const JsonFileText&)>& edit,
                            std::vector<std::string>& changed, std::string& unreadable,
                            std::vector<std::string>& warnings, nlohmann::json& record,
                            const WriteAhead& ahead) {
    // What cannot be read is said beside the clean-up, never a failure of it; a failed write fails it.
    if (base::Result<std::optional<std::string>> readable = clients::read_optional_text_file(path);
        !readable) {
        unreadable = readable.error().message;
        return {};
    }
    std::optional<nlohmann::json> before;
    const util::GuardedEdit guarded = guarded_edit(
        ahead, path,
        [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
            return edited_text(path, text, edit, unreadable, before);
        },
        0644);
    base::Result<util::EditResult> result = util::edit_client_file(path, guarded);
    if (!result) return result.error();
    if (result->outcome == util::EditOutcome::kept_changing) {
        unreadable.clear();
        warnings.push_back(util::kept_changing_message(path));
        return {};
    }
    if (result->outcome != util::EditOutcome::written || !before) return {};
    changed.push_back(clients::path_text(path));
    // What the edit itself changed, from the two texts it had in hand.
    if (base::Result<nlohmann::json> after = util::parse_json_strict(*result->after))
        record[clients::path_text(path)] = {
            {"members", write_member_changes(compare_json_members(*before, *after))}};
    return {};
}

}  // namespace

base::Status clear_settings_pointer(const fs::path& folder, const std::set<std::string>& ids,
                                    const std::vector<std::string>& removed_names,
                                    std::vector<std::string>& changed, CleanupNote& note,
                                    std::vector<std::string>& warnings, nlohmann::json& record,
                                    const WriteAhead& ahead) {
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
        changed, unreadable, warnings, record, ahead);
    if (!unreadable.empty()) note = unreadable_settings_note(unreadable, removed_names);
    return edited;
}

base::Status clean_cc_switch_settings(const fs::path& folder, const std::vector<std::string>& removed_names,
                                      std::vector<std::string>& changed, CleanupNote& note,
                                      std::vector<std::string>& warnings, nlohmann::json& record,
                                      const WriteAhead& ahead) {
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
        changed, unreadable, warnings, record, ahead);
    if (!unreadable.empty()) note = unreadable_settings_note(unreadable, removed_names);
    if (!settings) return settings;
    std::string live_unreadable;
    return edit_json_file(
        folder / std::string(live_state_file),
        [](const JsonFileText& file) {
            return erase_json_member(file.text, {std::string(live_state_apps_member), app});
        },
        changed, live_unreadable, warnings, record, ahead);
}

}  // namespace varnel::purify
