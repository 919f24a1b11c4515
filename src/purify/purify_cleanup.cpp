#include "purify/purify_cleanup.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "clients/toml_parse_error.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/cc_switch_sql.hpp"
#include "purify/codex_provider_removal.hpp"
#include "purify/findings.hpp"
#include "purify/json_member_changes.hpp"
#include "purify/json_text_edit.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"
#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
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

using namespace cc_switch;

// A condition on one table's columns and the values bound to it, in order.
struct RowFilter {
    std::vector<std::pair<std::string_view, std::string>> equal;  // column = value
};

std::string filter_condition(const RowFilter& filter) {
    std::string condition;
    for (const auto& [column, value] : filter.equal)
        condition += (condition.empty() ? "" : " AND ") + sql_name(column) + " IS ?";
    return condition;
}

void bind_filter(SQLite::Statement& statement, const RowFilter& filter) {
    int index = 1;
    for (const auto& [column, value] : filter.equal) statement.bind(index++, value);
}

// Deletes the table's rows the filter names, inside the open transaction, and records what the
// statement changed: the rows at each key it touched, read by key before and after it. A table (or
// a column) an older CC Switch lacks has nothing to delete. The rows deleted.
int delete_rows(SQLite::Database& database, std::string_view table, const RowFilter& filter,
                std::vector<RowChange>& record) {
    const std::optional<TableColumns> columns = table_columns(database, "main", table);
    if (!columns) return 0;
    for (const auto& [column, value] : filter.equal)
        if (!has_column(*columns, column)) return 0;
    const std::vector<std::string> key = key_columns(table, *columns);
    std::string names;
    for (const std::string& name : key) names += (names.empty() ? "" : ", ") + sql_name(name);
    const std::string where = " FROM main." + sql_name(table) + " WHERE " + filter_condition(filter);
    std::map<std::string, RowChange> touched;
    SQLite::Statement keys(database, "SELECT " + names + where);
    bind_filter(keys, filter);
    while (keys.executeStep()) {
        const nlohmann::json at = row_key(keys, key);
        touched.emplace(at.dump(), RowChange{std::string(table), at, std::nullopt, std::nullopt});
    }
    for (auto& [text, change] : touched) change.before = digest_at(database, "main", table, change.key);
    SQLite::Statement remove(database, "DELETE" + where);
    bind_filter(remove, filter);
    const int deleted = remove.exec();
    for (auto& [text, change] : touched) {
        change.after = digest_at(database, "main", table, change.key);
        if (change.before != change.after) record.push_back(std::move(change));
    }
    return deleted;
}

const std::string app(app_type);

std::vector<std::string> claude_desktop_provider_ids(SQLite::Database& database) {
    std::vector<std::string> ids;
    SQLite::Statement query(database, "SELECT " + sql_name(id_column) + " FROM " + sql_name(providers_table) +
                                          " WHERE " + sql_name(app_type_column) + " IS ?");
    query.bind(1, app);
    while (query.executeStep()) {
        const SQLite::Column id = query.getColumn(0);
        if (id.isText()) ids.push_back(id.getString());
    }
    return ids;
}

// Every Claude Desktop provider goes, and with them what they share. The provider rows deleted.
int remove_every_provider(SQLite::Database& database, std::vector<RowChange>& record) {
    const int deleted = delete_rows(database, providers_table, {{{app_type_column, app}}}, record);
    delete_rows(database, endpoints_table, {{{app_type_column, app}}}, record);
    delete_rows(database, health_table, {{{app_type_column, app}}}, record);
    delete_rows(database, settings_table, {{{key_column, std::string(gateway_token_key)}}}, record);
    delete_rows(database, settings_table, {{{key_column, std::string(current_provider_key)}}}, record);
    return deleted;
}

struct ChosenRemoval {
    int deleted = 0;
    bool pointer_cleared = false;
};

// Only the chosen providers with the rows that are theirs alone; the gateway token the others
// share stays. The current pointer goes when it names one of them: CC Switch would otherwise
// point at a provider that is gone.
ChosenRemoval remove_chosen_providers(SQLite::Database& database, const std::set<std::string>& ids,
                                      std::vector<RowChange>& record) {
    ChosenRemoval removal;
    for (const std::string& id : ids) {
        removal.deleted +=
            delete_rows(database, providers_table, {{{app_type_column, app}, {id_column, id}}}, record);
        delete_rows(database, endpoints_table, {{{app_type_column, app}, {provider_id_column, id}}}, record);
        delete_rows(database, health_table, {{{app_type_column, app}, {provider_id_column, id}}}, record);
        removal.pointer_cleared |=
            delete_rows(database, settings_table,
                        {{{key_column, std::string(current_provider_key)}, {value_column, id}}}, record) > 0;
    }
    return removal;
}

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

// settings.json's current pointer, when it names one of the removed providers. A file that cannot be
// read becomes `note`: the providers are gone and CC Switch may still point at one of them.
base::Status clear_settings_pointer(const fs::path& folder, const std::set<std::string>& ids,
                                    const std::vector<std::string>& removed_names,
                                    std::vector<std::string>& changed, CleanupNote& note,
                                    nlohmann::json& record, const WriteAhead& ahead) {
    const std::string pointer(current_provider_key);
    std::string unreadable;
    base::Status edited = edit_json_file(
        folder / std::string(settings_file),
        [&](const JsonFileText& file) -> base::Result<std::string> {
            if (ids.count(text_member(file.value, pointer.c_str())) == 0) return file.text;
            return erase_json_member(file.text, {pointer});
        },
        changed, unreadable, record, ahead);
    if (!unreadable.empty()) note = unreadable_settings_note(unreadable, removed_names);
    return edited;
}

// With no Claude Desktop provider left: the current pointer and the Claude Desktop members of the
// settings files. settings.json that cannot be read becomes `note`; live-state.json is best effort.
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

// The names of the chosen Claude Desktop providers (their ids where they have none), read before
// they go, for the words of the outcome.
std::vector<std::string> provider_names(SQLite::Database& database, const std::set<std::string>& ids) {
    const std::optional<TableColumns> columns = table_columns(database, "main", providers_table);
    const bool named = columns && has_column(*columns, name_column);
    std::vector<std::string> names;
    for (const std::string& id : ids) {
        std::string name = id;
        if (named) {
            SQLite::Statement query(database, "SELECT " + sql_name(name_column) + " FROM " +
                                                  sql_name(providers_table) + " WHERE " +
                                                  sql_name(app_type_column) + " IS ? AND " +
                                                  sql_name(id_column) + " IS ?");
            query.bind(1, app);
            query.bind(2, id);
            if (query.executeStep() && query.getColumn(0).isText()) name = query.getColumn(0).getString();
        }
        names.push_back(std::move(name));
    }
    return names;
}

// What the clean-up did in the database, in its own transaction.
struct DatabaseCleanUp {
    std::vector<std::string> removed_names;
    bool every_provider = false;
    int deleted = 0;
    bool pointer_cleared = false;
    std::vector<RowChange> record;
};

// The providers' columns the clean-up tells its rows by; what of them the database lacks.
std::vector<std::string> missing_provider_columns(SQLite::Database& database) {
    const std::optional<TableColumns> columns = table_columns(database, "main", providers_table);
    if (!columns) return {std::string(providers_table)};
    std::vector<std::string> missing;
    for (std::string_view column : {id_column, app_type_column})
        if (!has_column(*columns, column))
            missing.push_back(std::string(providers_table) + "." + std::string(column));
    return missing;
}

// The selected providers go in one transaction that waits a while on CC Switch's own writes: all of
// it or, on any failure, none of it.
base::Result<DatabaseCleanUp> clean_cc_switch_database(const fs::path& path, const std::set<std::string>& ids,
                                                       const WriteAhead& ahead) {
    base::Result<SQLite::Database> opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return base::tool_failure("无法打开 CC Switch 数据库：" + opened.error().message);
    SQLite::Database& database = *opened;
    refuse_quoted_strings(database);
    DatabaseCleanUp done;
    bool in_transaction = false;
    try {
        if (std::vector<std::string> missing = missing_provider_columns(database); !missing.empty()) {
            std::string what;
            for (const std::string& name : missing) what += (what.empty() ? "" : "、") + name;
            return base::tool_failure(fmt::format("{} 缺少 {}，未作任何改动", util::shown_path(path), what));
        }
        database.exec("BEGIN IMMEDIATE");
        in_transaction = true;
        const std::vector<std::string> present = claude_desktop_provider_ids(database);
        done.removed_names = provider_names(database, ids);
        done.every_provider = std::all_of(present.begin(), present.end(),
                                          [&](const std::string& id) { return ids.count(id) != 0; });
        if (done.every_provider) {
            done.deleted = remove_every_provider(database, done.record);
        } else {
            const ChosenRemoval removal = remove_chosen_providers(database, ids, done.record);
            done.deleted = removal.deleted;
            done.pointer_cleared = removal.pointer_cleared;
        }
        if (base::Status logged = write_ahead_rows(ahead, path, done.record); !logged)
            throw std::runtime_error(logged.error().message);
        database.exec("COMMIT");
    } catch (const std::exception& error) {
        if (in_transaction) {
            try {
                database.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
        return util::command_error_from_sqlite(error, path);
    }
    return done;
}

}  // namespace

std::optional<std::string> cc_switch_library_entry(const fs::path& library) {
    base::Result<nlohmann::json> read_meta = read_library_meta(library);
    if (!read_meta) return std::nullopt;
    const nlohmann::json& meta = *read_meta;
    if (!meta.is_object() || !meta.contains("entries") || !meta["entries"].is_array()) return std::nullopt;
    for (const nlohmann::json& entry : meta["entries"]) {
        if (entry.is_object() && text_member(entry, "name") == cc_switch::library_entry_name) {
            const std::string id = text_member(entry, "id");
            if (!id.empty()) return id;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

base::Result<std::vector<std::string>> clean_config_library(const fs::path& library,
                                                            const std::set<std::string>& entry_ids,
                                                            const std::set<std::string>& orphan_stems,
                                                            const WriteAhead& ahead) {
    std::vector<std::string> changed;
    const fs::path meta_path = library / "_meta.json";
    // Read once: the bytes told ahead are those the edit starts from.
    base::Result<std::optional<std::string>> meta_before = util::read_optional_client_file(meta_path);
    if (!meta_before) return std::move(meta_before).error();
    base::Result<nlohmann::json> read_meta = meta_before->has_value()
                                                 ? clients::json_file_value(meta_path, **meta_before)
                                                 : nlohmann::json::object();
    if (!read_meta) return std::move(read_meta).error();
    nlohmann::json document = std::move(read_meta).value();
    // Removes a file of the library, told ahead with the bytes it held.
    auto remove_library_file = [&](const fs::path& file) -> base::Status {
        base::Result<std::optional<std::string>> held = util::read_optional_client_file(file);
        base::Status logged = held ? write_ahead_file(ahead, file, *held, std::nullopt)
                                   : write_ahead_unread_removal(ahead, file);
        if (!logged) return logged;
        return remove_file(file);
    };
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
                    if (base::Status removed = remove_library_file(file); !removed) return removed.error();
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
        if (base::Status removed = remove_library_file(file); !removed) return removed.error();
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
    const std::string meta_text = write_pretty_json(document);
    if (base::Status logged = write_ahead_file(ahead, meta_path, *meta_before, meta_text); !logged)
        return logged.error();
    if (base::Status written = util::atomic_write(meta_path, meta_text, 0644); !written)
        return written.error();
    changed.push_back(clients::path_text(meta_path));
    return changed;
}

base::Result<std::vector<std::string>> clean_cc_switch(const PurifySelection& selection,
                                                       std::vector<std::string>& warnings, CleanupNote& note,
                                                       nlohmann::json& record, const WriteAhead& ahead) {
    if (const std::optional<platform::FileHolder> holder = cc_switch_database_holder()) {
        warnings.push_back(cc_switch_database_held_warning(*holder));
        return base::tool_failure(cc_switch_database_held(*holder));
    }
    std::vector<std::string> changed;
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return changed;
    const fs::path database = *folder / std::string(database_file);
    base::Result<bool> database_present = util::has_regular_client_file(database);
    if (!database_present) return std::move(database_present).error();
    if (!*database_present) return changed;
    if (!selection.cc_switch_provider_ids.empty()) {
        base::Result<DatabaseCleanUp> done =
            clean_cc_switch_database(database, selection.cc_switch_provider_ids, ahead);
        if (!done) return std::move(done).error();
        if (!done->record.empty())
            record[clients::path_text(database)] = {{"rows", write_row_changes(done->record)}};
        if (done->deleted > 0)
            changed.push_back(fmt::format("cc-switch.db: 删除 {} 条 claude-desktop provider", done->deleted));
        if (done->pointer_cleared) changed.emplace_back(cc_switch_pointer_cleared_note);
        if (done->every_provider) {
            if (base::Status cleaned =
                    clean_cc_switch_settings(*folder, done->removed_names, changed, note, record, ahead);
                !cleaned)
                return cleaned.error();
        } else if (base::Status cleared =
                       clear_settings_pointer(*folder, selection.cc_switch_provider_ids, done->removed_names,
                                              changed, note, record, ahead);
                   !cleared) {
            return cleared.error();
        }
    }
    if (selection.cc_switch_library_entry) {
        if (const std::optional<fs::path> library = purify_config_library_dir()) {
            if (const std::optional<std::string> id = cc_switch_library_entry(*library)) {
                base::Result<std::vector<std::string>> cleaned =
                    clean_config_library(*library, {*id}, {}, ahead);
                if (!cleaned) return std::move(cleaned).error();
                changed.insert(changed.end(), cleaned->begin(), cleaned->end());
            }
        }
    }
    return changed;
}

base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts,
                                                             const WriteAhead& ahead) {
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
    if (base::Status logged = write_ahead_file(ahead, config, text, removal->rewrite.text); !logged)
        return logged.error();
    if (base::Status written = util::atomic_write(config, removal->rewrite.text, 0600); !written)
        return written.error();
    changed.push_back(clients::path_text(config));
    if (removal->rewrite.full_rewrite) changed.emplace_back(codex_config_rewritten_note);
    // One line a provider, each name whole: the page lists them in its own language.
    for (const std::string& key : removed) changed.push_back("已移除 provider：" + key);
    return changed;
}

}  // namespace varnel::purify
