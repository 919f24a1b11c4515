#include "codex_sync/settings_file.hpp"

#include <system_error>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

fs::path history_settings_path(const fs::path& codex_home) {
    return codex_home / "drossmere-history-settings.json";
}

std::string history_settings_text(const HistorySyncOptions& settings) {
    return write_history_options(settings).dump(2);
}

base::Result<nlohmann::ordered_json> save_history_settings(const fs::path& codex_home,
                                                           const HistorySyncOptions& settings,
                                                           const std::optional<std::string>& state_label) {
    if (auto valid = check_history_options(settings); !valid) return valid.error();
    const fs::path path = history_settings_path(codex_home);
    std::error_code error;
    fs::create_directories(codex_home, error);
    if (error) return base::command_error_from_io(error);
    // Our own file: a link in its place may lead to any file of the user's, never written through;
    // looked at again right before the rename, which replaces what is there, never what it names.
    const auto refuse_link = [&] { return refuse_links_below(codex_home, path.filename()); };
    if (base::Status unlinked = refuse_link(); !unlinked) return unlinked.error();
    std::string text;
    try {
        text = history_settings_text(settings);
    } catch (const nlohmann::json::exception& failure) {
        return base::command_error_from_json(failure);
    }
    if (auto written = util::atomic_write(path, text, 0644, refuse_link); !written) return written.error();
    nlohmann::ordered_json sorted_settings = nlohmann::ordered_json::object();
    const nlohmann::ordered_json in_order = write_history_options(settings);
    for (const char* key : {"dryRun", "keepCount", "pinnedProjects", "restorePinnedProjects",
                            "syncSessionFiles", "syncWorkspace", "targetProvider"}) {
        sorted_settings[key] = in_order[key];
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["path"] = path.string();
    answer["settings"] = std::move(sorted_settings);
    answer["status"] = state_label.value_or("saved");
    return answer;
}

HistorySyncOptions read_saved_history_settings(const fs::path& codex_home,
                                               const HistorySyncOptions& fallback) {
    const fs::path path = history_settings_path(codex_home);
    std::error_code error;
    if (!has_metadata(path)) return HistorySyncOptions{};
    auto text = util::read_file(path);
    if (!text) return fallback;
    if (util::is_blank(*text)) return HistorySyncOptions{};
    auto document = util::parse_json_document(*text);
    if (!document) return fallback;
    auto read = read_history_options(document->root());
    return read ? std::move(read).value() : fallback;
}

}  // namespace varnel::codex_sync
