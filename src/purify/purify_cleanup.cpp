#include "purify/purify_cleanup.hpp"

#include <algorithm>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/toml_parse_error.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/codex_provider_removal.hpp"
#include "purify/findings.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

bool is_existing_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

std::string text_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

base::Status remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) return base::command_error_from_io(error);
    return {};
}

// Another program's JSON file; left alone when it cannot be read or parsed.
std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(path);
    if (!text || !text->has_value()) return std::nullopt;
    nlohmann::json parsed = util::parse_json_within_nesting_limit(**text);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

base::Status write_json_file(const fs::path& path, const nlohmann::json& document) {
    return util::atomic_write(path, write_pretty_json(document), 0644);
}

std::vector<std::string> claude_desktop_provider_ids(SQLite::Database& database) {
    std::vector<std::string> ids;
    try {
        SQLite::Statement query(database, "select id from providers where app_type = 'claude-desktop'");
        while (query.executeStep()) {
            const SQLite::Column id = query.getColumn(0);
            if (id.isText()) ids.push_back(id.getString());
        }
    } catch (const std::exception&) {
    }
    return ids;
}

// Statements after the first delete are best effort: an older CC Switch may lack their tables.
void execute_ignoring_failure(SQLite::Database& database, const char* sql) {
    try {
        database.exec(sql);
    } catch (const std::exception&) {
    }
}

// The rows the statement changed for one provider id; none when it fails (a table an older CC
// Switch lacks).
int execute_for_provider(SQLite::Database& database, const char* sql, const std::string& id) {
    try {
        SQLite::Statement statement(database, sql);
        statement.bind(1, id);
        return statement.exec();
    } catch (const std::exception&) {
        return 0;
    }
}

// Every Claude Desktop provider goes, and with them what they share. The provider rows deleted.
int remove_every_provider(SQLite::Database& database) {
    int deleted = 0;
    try {
        deleted = database.exec("delete from providers where app_type = 'claude-desktop'");
    } catch (const std::exception&) {
        deleted = 0;
    }
    execute_ignoring_failure(database, "delete from provider_endpoints where app_type = 'claude-desktop'");
    execute_ignoring_failure(database, "delete from provider_health where app_type = 'claude-desktop'");
    execute_ignoring_failure(database, "delete from settings where key = 'claude_desktop_gateway_token'");
    execute_ignoring_failure(database, "delete from settings where key = 'currentProviderClaudeDesktop'");
    return deleted;
}

struct ChosenRemoval {
    int deleted = 0;
    bool pointer_cleared = false;
};

// Only the chosen providers with the rows that are theirs alone; the gateway token the others
// share stays. The current pointer goes when it names one of them: CC Switch would otherwise
// point at a provider that is gone.
ChosenRemoval remove_chosen_providers(SQLite::Database& database, const std::set<std::string>& ids) {
    ChosenRemoval removal;
    for (const std::string& id : ids) {
        removal.deleted += execute_for_provider(
            database, "delete from providers where app_type = 'claude-desktop' and id = ?", id);
        execute_for_provider(
            database, "delete from provider_endpoints where app_type = 'claude-desktop' and provider_id = ?",
            id);
        execute_for_provider(
            database, "delete from provider_health where app_type = 'claude-desktop' and provider_id = ?",
            id);
        removal.pointer_cleared |=
            execute_for_provider(
                database, "delete from settings where key = 'currentProviderClaudeDesktop' and value = ?",
                id) > 0;
    }
    return removal;
}

// settings.json's current pointer, when it names one of the removed providers. A file that cannot
// be written is told: the provider is gone and CC Switch would still point at it.
base::Status clear_settings_pointer(const fs::path& folder, const std::set<std::string>& ids,
                                    std::vector<std::string>& changed) {
    const fs::path settings_path = folder / "settings.json";
    std::optional<nlohmann::json> settings = read_json_file(settings_path);
    if (!settings || !settings->is_object()) return {};
    const std::string current = text_member(*settings, "currentProviderClaudeDesktop");
    if (current.empty() || ids.count(current) == 0) return {};
    settings->erase("currentProviderClaudeDesktop");
    if (base::Status written = write_json_file(settings_path, *settings); !written) return written;
    changed.push_back(clients::path_text(settings_path));
    return {};
}

bool clean_cc_switch_settings(const fs::path& folder, std::vector<std::string>& changed) {
    const fs::path settings_path = folder / "settings.json";
    std::optional<nlohmann::json> settings = read_json_file(settings_path);
    if (settings && settings->is_object()) {
        bool touched = settings->erase("currentProviderClaudeDesktop") > 0;
        auto visible = settings->find("visibleApps");
        if (visible != settings->end() && visible->is_object() && visible->contains("claude-desktop")) {
            (*visible)["claude-desktop"] = false;
            touched = true;
        }
        if (touched) {
            if (base::Status written = write_json_file(settings_path, *settings); !written) return false;
            changed.push_back(clients::path_text(settings_path));
        }
    }
    const fs::path live_path = folder / "live-state.json";
    std::optional<nlohmann::json> live = read_json_file(live_path);
    if (live && live->is_object()) {
        auto apps = live->find("apps");
        if (apps != live->end() && apps->is_object() && apps->erase("claude-desktop") > 0) {
            if (base::Status written = write_json_file(live_path, *live); !written) return false;
            changed.push_back(clients::path_text(live_path));
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> cc_switch_library_entry(const fs::path& library) {
    base::Result<nlohmann::json> read_meta = read_library_meta(library);
    if (!read_meta) return std::nullopt;
    const nlohmann::json& meta = *read_meta;
    if (!meta.is_object() || !meta.contains("entries") || !meta["entries"].is_array()) return std::nullopt;
    for (const nlohmann::json& entry : meta["entries"]) {
        if (entry.is_object() && text_member(entry, "name") == cc_switch_entry_name) {
            const std::string id = text_member(entry, "id");
            if (!id.empty()) return id;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

base::Result<std::vector<std::string>> clean_config_library(const fs::path& library,
                                                            const std::set<std::string>& entry_ids,
                                                            const std::set<std::string>& orphan_stems) {
    std::vector<std::string> changed;
    base::Result<nlohmann::json> read_meta = read_library_meta(library);
    if (!read_meta) return std::move(read_meta).error();
    nlohmann::json document = std::move(read_meta).value();
    nlohmann::json kept = nlohmann::json::array();
    if (document.is_object() && document.contains("entries") && document["entries"].is_array()) {
        for (const nlohmann::json& entry : document["entries"]) {
            const std::string id = text_member(entry, "id");
            if (id.empty() || entry_ids.count(id) == 0 || id == clients::managed_profile_id) {
                kept.push_back(entry);
                continue;
            }
            if (is_plain_file_name(id)) {
                const fs::path file = library / (id + ".json");
                if (is_existing_file(file)) {
                    if (base::Status removed = remove_file(file); !removed) return removed.error();
                    changed.push_back(clients::path_text(file));
                }
            }
            changed.push_back("_meta.json entries: " + id);
        }
    }
    std::vector<std::string> registered;
    for (const nlohmann::json& entry : kept) {
        const std::string id = text_member(entry, "id");
        if (!id.empty()) registered.push_back(id);
    }
    for (const fs::path& file : unregistered_library_files(library, registered)) {
        if (orphan_stems.count(clients::path_text(file.stem())) == 0) continue;
        if (base::Status removed = remove_file(file); !removed) return removed.error();
        changed.push_back(clients::path_text(file));
    }
    if (document.is_object()) {
        document["entries"] = kept;
        const std::string applied = text_member(document, "appliedId");
        const bool applied_kept = std::any_of(kept.begin(), kept.end(), [&](const nlohmann::json& entry) {
            return text_member(entry, "id") == applied;
        });
        if (!applied_kept) {
            if (is_existing_file(clients::managed_profile_path())) {
                document["appliedId"] = clients::managed_profile_id;
            } else {
                document.erase("appliedId");
            }
            changed.emplace_back("_meta.json appliedId");
        }
    }
    const fs::path meta_path = library / "_meta.json";
    if (base::Status written = write_json_file(meta_path, document); !written) return written.error();
    changed.push_back(clients::path_text(meta_path));
    return changed;
}

base::Result<std::vector<std::string>> clean_cc_switch(const PurifySelection& selection,
                                                       std::vector<std::string>& warnings) {
    if (const std::optional<platform::FileHolder> holder = cc_switch_database_holder()) {
        warnings.push_back(cc_switch_database_held_warning(*holder));
        return base::tool_failure(cc_switch_database_held(*holder));
    }
    std::vector<std::string> changed;
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return changed;
    base::Result<bool> database_present = util::has_regular_client_file(*folder / "cc-switch.db");
    if (!database_present) return std::move(database_present).error();
    if (!*database_present) return changed;
    if (!selection.cc_switch_provider_ids.empty()) {
        base::Result<SQLite::Database> opened =
            util::open_database(*folder / "cc-switch.db", SQLite::OPEN_READWRITE);
        if (!opened) return base::tool_failure("无法打开 CC Switch 数据库：" + opened.error().message);
        std::optional<SQLite::Database> database(std::move(opened).value());
        const std::vector<std::string> present = claude_desktop_provider_ids(*database);
        const bool every_provider = std::all_of(present.begin(), present.end(), [&](const std::string& id) {
            return selection.cc_switch_provider_ids.count(id) != 0;
        });
        int deleted = 0;
        bool pointer_cleared = false;
        if (every_provider) {
            deleted = remove_every_provider(*database);
        } else {
            const ChosenRemoval removal =
                remove_chosen_providers(*database, selection.cc_switch_provider_ids);
            deleted = removal.deleted;
            pointer_cleared = removal.pointer_cleared;
        }
        database.reset();
        if (deleted > 0)
            changed.push_back(fmt::format("cc-switch.db: 删除 {} 条 claude-desktop provider", deleted));
        if (pointer_cleared) changed.emplace_back(cc_switch_pointer_cleared_note);
        if (every_provider) {
            clean_cc_switch_settings(*folder, changed);
        } else if (base::Status cleared =
                       clear_settings_pointer(*folder, selection.cc_switch_provider_ids, changed);
                   !cleared) {
            return cleared.error();
        }
    }
    if (selection.cc_switch_library_entry) {
        if (const std::optional<fs::path> library = purify_config_library_dir()) {
            if (const std::optional<std::string> id = cc_switch_library_entry(*library)) {
                base::Result<std::vector<std::string>> cleaned = clean_config_library(*library, {*id}, {});
                if (!cleaned) return std::move(cleaned).error();
                changed.insert(changed.end(), cleaned->begin(), cleaned->end());
            }
        }
    }
    return changed;
}

base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts) {
    std::vector<std::string> changed;
    const fs::path config = clients::codex_home_paths().config;
    base::Result<std::optional<std::string>> found = util::read_optional_client_file(config);
    if (!found) return std::move(found).error();
    if (!found->has_value()) return changed;
    const std::string text = std::move(**found);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return base::new_command_error(
            base::ErrorCode::configuration,
            "Codex config.toml 解析失败：" + clients::describe_toml_parse_error(config, text, error));
    }
    std::vector<std::string> selected;
    for (const ForeignCodexProvider& provider : foreign_codex_providers(root, hosts)) {
        if (providers.count(provider.key) != 0) selected.push_back(provider.key);
    }
    base::Result<CodexProviderRemoval> removal = remove_codex_providers(text, std::move(root), selected);
    if (!removal) return std::move(removal).error();
    const std::vector<std::string>& removed = removal->removed;
    if (removed.empty()) return changed;
    if (removal->model_provider_removed) changed.emplace_back("config.toml model_provider");
    if (base::Status written = util::atomic_write(config, removal->rewrite.text, 0600); !written)
        return written.error();
    changed.push_back(clients::path_text(config));
    if (removal->rewrite.full_rewrite) changed.emplace_back(codex_config_rewritten_note);
    std::string joined;
    for (const std::string& key : removed) joined += (joined.empty() ? "" : ", ") + key;
    changed.push_back("已移除 provider：" + joined);
    return changed;
}

}  // namespace varnel::purify
