#include "purify/purify_scan.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <toml++/toml.h>

#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/json_files.hpp"
#include "clients/toml_parse_error.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_sql.hpp"
#include "purify/codex_provider_removal.hpp"
#include "purify/gateway_match.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

// A warning goes out twice: the sentence as it always was, and its parts, which a page words in its
// own language with the reader's words apart.
void warn(PurifyScan& scan, std::string sentence, std::string_view kind, const fs::path& file,
          std::string detail, std::size_t line = 0) {
    scan.warnings.push_back(std::move(sentence));
    scan.warning_details.push_back(
        ScanWarning{std::string(kind), util::shown_path(file), line, std::move(detail)});
}

std::string text_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

PurifyFinding library_entry_finding(const fs::path& library, const std::string& id, const std::string& name,
                                    bool applied) {
    PurifyFinding finding;
    finding.id = std::string(claude_entry_prefix) + id;
    finding.category = category_claude_desktop;
    finding.severity = applied ? "high" : "medium";
    finding.title = fmt::format("Claude Desktop 存在第三方配置条目「{}」", name);
    finding.detail = applied ? "该条目当前正被 Claude Desktop 使用，会覆盖VarnelAI 写入的本地链路。"
                             : "该条目来自其他工具，可能在切换时接管 Claude Desktop。";
    // An id that is no plain file name names no file of ours to show; its registration is what is found.
    finding.target =
        clients::path_text(is_plain_file_name(id) ? library / (id + ".json") : library / "_meta.json");
    finding.action = "从配置库移除该条目，并从 _meta.json 的 entries 中删除";
    return finding;
}

PurifyFinding orphan_finding(const fs::path& file) {
    const std::string stem = clients::path_text(file.stem());
    PurifyFinding finding;
    finding.id = std::string(claude_orphan_prefix) + stem;
    finding.category = category_claude_desktop;
    finding.severity = "info";
    finding.title = fmt::format("Claude Desktop 残留未登记的配置文件 {}.json", stem);
    finding.detail = "该文件未在 _meta.json 登记，属于其他工具遗留。";
    finding.target = clients::path_text(file);
    finding.action = "删除该残留配置文件";
    return finding;
}

void scan_library(const fs::path& library, PurifyScan& scan) {
    base::Result<nlohmann::json> read_meta = read_library_meta(library);
    if (!read_meta) {
        // Without the registrations every entry would look like a leftover file: nothing is listed.
        warn(scan, "Claude Desktop 配置库的 _meta.json 无法读取，已跳过：" + read_meta.error().message,
             warning_library_meta_unreadable, library / "_meta.json", read_meta.error().message);
        return;
    }
    const nlohmann::json& meta = *read_meta;
    const std::string applied_id = text_member(meta, "appliedId");
    std::vector<std::string> registered;
    if (meta.is_object() && meta.contains("entries") && meta["entries"].is_array()) {
        for (const nlohmann::json& entry : meta["entries"]) {
            const std::string id = text_member(entry, "id");
            if (id.empty()) continue;
            registered.push_back(id);
            if (id == clients::managed_profile_id) continue;
            scan.findings.push_back(
                library_entry_finding(library, id, text_member(entry, "name"), id == applied_id));
        }
    }
    for (const fs::path& file : unregistered_library_files(library, registered)) {
        scan.findings.push_back(orphan_finding(file));
    }
    if (!applied_id.empty() &&
        std::find(registered.begin(), registered.end(), applied_id) == registered.end()) {
        warn(scan, "Claude Desktop 的 appliedId 指向不存在的条目：" + applied_id, warning_applied_id_missing,
             library / "_meta.json", applied_id);
    }
}

void scan_codex(const std::vector<std::string>& hosts, PurifyScan& scan) {
    const fs::path config = clients::codex_home_paths().config;
    base::Result<std::optional<std::string>> text = util::read_optional_client_file(config);
    if (!text) {
        warn(scan, "Codex config.toml 无法读取，已跳过：" + text.error().message,
             warning_codex_config_unreadable, config, text.error().message);
        return;
    }
    if (!text->has_value()) return;
    toml::table root;
    try {
        root = toml::parse(**text);
    } catch (const toml::parse_error& error) {
        warn(scan,
             "Codex config.toml 解析失败，已跳过：" +
                 clients::describe_toml_parse_error(config, **text, error),
             warning_codex_config_unparsable, config, clients::describe_toml_parse_problem(**text, error),
             error.source().begin.line);
        // The advice is the program's own sentence: a page says it in its language from the form.
        const clients::TomlParseProblem problem = clients::toml_parse_problem(**text, error);
        if (!problem.construct.empty()) {
            ScanWarning& parts = scan.warning_details.back();
            parts.detail_kind = warning_detail_toml_1_1_form;
            parts.detail_parts = {{"construct", problem.construct},
                                  {"written", problem.written},
                                  {"replacement", problem.replacement}};
        }
        return;
    }
    const std::string current = root["model_provider"].value_or(std::string());
    const std::vector<ForeignCodexProvider> foreign = foreign_codex_providers(root, hosts);
    std::vector<std::string> keys;
    for (const ForeignCodexProvider& provider : foreign) keys.push_back(provider.key);
    const std::set<std::string> rewriting = codex_providers_rewriting_file(**text, root, keys);
    for (const ForeignCodexProvider& provider : foreign) {
        PurifyFinding finding;
        finding.id = std::string(codex_provider_prefix) + provider.key;
        finding.category = category_codex;
        finding.severity = provider.key == current ? "high" : "medium";
        finding.title = fmt::format("Codex 存在第三方 Provider「{}」", provider.key);
        finding.detail = fmt::format("base_url = {}，不属于VarnelAI 或 OpenAI 官方。", provider.base_url);
        finding.target = clients::path_text(config);
        finding.action = "从 config.toml 删除该 provider；若它是当前 model_provider 则一并清除引用";
        finding.rewrites_whole_file = rewriting.count(provider.key) > 0;
        scan.findings.push_back(std::move(finding));
    }
}

// "无法读取 CC Switch 数据库：{SQLite's text}: {the file}".
std::string unreadable_database_warning(const std::exception& failure, const fs::path& database) {
    return "无法读取 CC Switch 数据库：" + std::string(failure.what()) + ": " + util::shown_path(database);
}

// A provider beside others is worded for what its clean-up then does: only what is its own goes.
void add_provider_findings(std::vector<PurifyFinding> providers, std::size_t provider_rows,
                           PurifyScan& scan) {
    for (PurifyFinding& finding : providers) {
        finding.action = std::string(provider_rows == 1 ? cc_switch_sole_provider_action
                                                        : cc_switch_one_of_providers_action);
        scan.findings.push_back(std::move(finding));
    }
}

// How long the scan waits on CC Switch's own writes before it names the database as busy.
constexpr int busy_wait_ms = 2000;

bool is_busy(int code) {
    return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

// The database stayed busy: told naming who holds it, and kept as the reason nothing there is known.
void warn_busy(PurifyScan& scan, const std::exception& failure, const fs::path& database) {
    const std::optional<platform::FileHolder> holder = cc_switch_database_holder();
    scan.cc_switch_busy =
        holder ? cc_switch_database_held_warning(*holder)
               : fmt::format("CC Switch 数据库正忙（{}：{}），已跳过 CC Switch 数据库清理。请稍后重试。",
                             util::shown_path(database), failure.what());
    warn(scan, scan.cc_switch_busy, warning_cc_switch_busy, database, failure.what());
}

void scan_cc_switch(PurifyScan& scan) {
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return;
    const fs::path database_path = *folder / std::string(cc_switch::database_file);
    // SQLite would wait on a FIFO here for ever; only a regular file is opened.
    base::Result<bool> present = util::has_regular_client_file(database_path);
    if (!present) {
        warn(scan, "无法读取 CC Switch 数据库：" + present.error().message, warning_cc_switch_unreadable,
             database_path, present.error().message);
        return;
    }
    if (!*present) return;
    base::Result<SQLite::Database> database = util::open_database_to_read(database_path, busy_wait_ms);
    if (!database) {
        warn(scan, "无法读取 CC Switch 数据库：" + database.error().message, warning_cc_switch_unreadable,
             database_path, database.error().message);
        return;
    }
    std::vector<PurifyFinding> providers;
    // Counted as the clean-up counts them, which tells whether a finding is the only one.
    std::size_t provider_rows = 0;
    try {
        cc_switch::refuse_quoted_strings(*database);
        // No providers table of this form (another CC Switch version): nothing of it to report.
        using namespace cc_switch;
        const std::optional<TableColumns> columns = table_columns(*database, "main", providers_table);
        if (!columns || !has_column(*columns, id_column) || !has_column(*columns, app_type_column)) return;
        // The clean-up's own query: a provider it would remove is one the scan reports, named or not.
        const std::map<std::string, std::string> found = cc_switch::claude_desktop_providers(*database);
        provider_rows = found.size();
        for (const auto& [id, name] : found) {
            PurifyFinding finding;
            finding.id = std::string(cc_switch_provider_prefix) + id;
            finding.category = category_cc_switch;
            finding.severity = "high";
            finding.title = fmt::format("CC Switch 中存在 Claude Desktop 接管配置「{}」", name);
            finding.detail =
                "CC Switch 会改写 Claude Desktop 的 configLibrary，导致VarnelAI 写入的本地链路被覆盖。";
            finding.target = clients::path_text(database_path);
            providers.push_back(std::move(finding));
        }
    } catch (const SQLite::Exception& failure) {
        // No providers table (or another CC Switch version): nothing of it to report. A file that
        // is no database, or one SQLite cannot read, is told with what was read before it.
        if (is_busy(failure.getErrorCode())) return warn_busy(scan, failure, database_path);
        add_provider_findings(std::move(providers), provider_rows, scan);
        if (failure.getErrorCode() != SQLITE_ERROR)
            warn(scan, unreadable_database_warning(failure, database_path), warning_cc_switch_unreadable,
                 database_path, failure.what());
        return;
    } catch (const std::exception&) {
        add_provider_findings(std::move(providers), provider_rows, scan);
        return;
    }
    add_provider_findings(std::move(providers), provider_rows, scan);
    const std::optional<fs::path> library = purify_config_library_dir();
    if (!library) return;
    // An unreadable `_meta.json` was told by the library's own scan.
    base::Result<nlohmann::json> read_meta = read_library_meta(*library);
    if (!read_meta) return;
    const nlohmann::json& meta = *read_meta;
    if (!meta.is_object() || !meta.contains("entries") || !meta["entries"].is_array()) return;
    for (const nlohmann::json& entry : meta["entries"]) {
        if (!entry.is_object() || text_member(entry, "name") != cc_switch::library_entry_name) continue;
        PurifyFinding finding;
        finding.id = cc_switch_library_entry_id;
        finding.category = category_cc_switch;
        finding.severity = "medium";
        finding.title = "Claude Desktop 配置库里留有 CC Switch 条目";
        finding.detail = "该条目是 CC Switch 写入的部署配置，可在切换时被激活。";
        finding.target = clients::path_text(*library / "_meta.json");
        finding.action = "删除该条目文件并从 _meta.json 移除登记";
        scan.findings.push_back(std::move(finding));
        break;
    }
}

// settings.json may point at a provider that is gone; one it cannot read is said as not checked,
// never counted among what was checked.
void scan_cc_switch_settings(PurifyScan& scan) {
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return;
    const fs::path settings = *folder / std::string(cc_switch::settings_file);
    base::Result<std::optional<nlohmann::json>> read = clients::read_optional_json_file(settings);
    if (read) return;
    warn(scan, "CC Switch 的 settings.json 无法读取，未检查：" + read.error().message,
         warning_cc_switch_settings_unreadable, settings, read.error().message);
}

}  // namespace

base::Result<nlohmann::json> read_library_meta(const fs::path& library) {
    // Registrations that cannot be read are not "no registrations": every entry would look left
    // over, so the error names the file (a number beyond a double included) and callers skip.
    base::Result<std::optional<nlohmann::json>> meta =
        clients::read_optional_json_file(library / "_meta.json");
    if (!meta) return std::move(meta).error();
    if (!meta->has_value()) return nlohmann::json::object();
    return std::move(**meta);
}

std::vector<fs::path> unregistered_library_files(const fs::path& library,
                                                 const std::vector<std::string>& registered_ids) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(library, error);
    if (error) return files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path& path = it->path();
        if (path.extension() != ".json") continue;
        const std::string stem = path.stem().string();
        if (!util::is_valid_utf8(stem) || stem.empty() || stem.front() == '_' ||
            stem == clients::managed_profile_id)
            continue;
        if (std::find(registered_ids.begin(), registered_ids.end(), stem) != registered_ids.end()) continue;
        files.push_back(path);
    }
    return files;
}

bool is_foreign_codex_base_url(const std::string& base_url, const std::vector<std::string>& hosts) {
    return !is_own_gateway_url(base_url, hosts) && !is_official_openai_url(base_url);
}

std::vector<ForeignCodexProvider> foreign_codex_providers(const toml::table& root,
                                                          const std::vector<std::string>& hosts) {
    std::vector<ForeignCodexProvider> foreign;
    const toml::table* providers = root["model_providers"].as_table();
    if (providers == nullptr) return foreign;
    for (const auto& [key, node] : *providers) {
        const std::string name(key.str());
        if (name == clients::codex_provider_id) continue;
        const toml::table* provider = node.as_table();
        if (provider == nullptr) continue;
        const std::optional<std::string> base_url = (*provider)["base_url"].value<std::string>();
        if (!base_url || base_url->empty() || !is_foreign_codex_base_url(*base_url, hosts)) continue;
        foreign.push_back(ForeignCodexProvider{name, *base_url});
    }
    return foreign;
}

PurifyScan scan_purify_targets(const relay::Endpoints& endpoints) {
    PurifyScan scan;
    if (const std::optional<fs::path> library = purify_config_library_dir()) scan_library(*library, scan);
    scan_codex(endpoints.hosts, scan);
    scan_cc_switch(scan);
    scan_cc_switch_settings(scan);
    std::stable_sort(scan.findings.begin(), scan.findings.end(),
                     [](const PurifyFinding& a, const PurifyFinding& b) {
                         if (a.category != b.category) return a.category < b.category;
                         return a.id < b.id;
                     });
    auto last = std::unique(scan.findings.begin(), scan.findings.end(),
                            [](const PurifyFinding& a, const PurifyFinding& b) { return a.id == b.id; });
    scan.findings.erase(last, scan.findings.end());
    scan.scanned_at = util::format_rfc3339_utc(util::utc_now());
    scan.gateway_base = endpoints.gateway_base;
    return scan;
}

}  // namespace varnel::purify
