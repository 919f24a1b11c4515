#include "purify/purify_execution.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "clients/backups.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify/purify_scan.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/time.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view nothing_selected = "没有可净化的项目。";

bool is_existing_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

std::string after_prefix(const std::string& id, std::string_view prefix) {
    return id.substr(prefix.size());
}

PurifySelection selection_of(const std::vector<PurifyFinding>& findings) {
    PurifySelection selection;
    for (const PurifyFinding& finding : findings) {
        const std::string& id = finding.id;
        if (id.rfind(claude_entry_prefix, 0) == 0) {
            selection.library_entry_ids.insert(after_prefix(id, claude_entry_prefix));
        } else if (id.rfind(claude_orphan_prefix, 0) == 0) {
            selection.orphan_stems.insert(after_prefix(id, claude_orphan_prefix));
        } else if (id.rfind(codex_provider_prefix, 0) == 0) {
            selection.codex_providers.insert(after_prefix(id, codex_provider_prefix));
        } else if (id.rfind(cc_switch_provider_prefix, 0) == 0) {
            selection.cc_switch_provider_ids.insert(after_prefix(id, cc_switch_provider_prefix));
        } else if (id == cc_switch_library_entry_id) {
            selection.cc_switch_library_entry = true;
        }
    }
    return selection;
}

// Every file a purify may change, in a fixed order (`_meta.json` comes twice: first by name, then
// with the library's listing).
std::vector<fs::path> candidate_files() {
    std::vector<fs::path> candidates;
    if (const std::optional<fs::path> library = purify_config_library_dir()) {
        candidates.push_back(*library / "_meta.json");
        std::error_code error;
        fs::directory_iterator it(*library, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            if (it->path().extension() == ".json") candidates.push_back(it->path());
        }
    }
    candidates.push_back(clients::codex_home_paths().config);
    if (const std::optional<fs::path> folder = cc_switch_dir()) {
        candidates.push_back(*folder / "cc-switch.db");
        candidates.push_back(*folder / "settings.json");
        candidates.push_back(*folder / "live-state.json");
    }
    return candidates;
}

// A database another program may have open is copied through SQLite's backup API, so the copy is
// consistent; other files are copied as they are. Copies are the user's alone.
base::Status copy_private(const fs::path& source, const fs::path& copy) {
    bool copied = false;
    if (source.filename() == "cc-switch.db") {
        try {
            SQLite::Database from(source.string(), SQLite::OPEN_READONLY);
            SQLite::Database to(copy.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup backup(to, from);
            copied = backup.executeStep() == SQLITE_DONE;
        } catch (const std::exception&) {
            // Not a database SQLite can read: its bytes are what there is to keep.
            std::error_code ignored;
            fs::remove(copy, ignored);
        }
    }
    if (!copied) {
        std::error_code error;
        fs::copy_file(source, copy, fs::copy_options::overwrite_existing, error);
        if (error) return base::command_error_from_io(error);
    }
    ::chmod(copy.c_str(), 0600);
    return {};
}

// A folder of its own for each backup: two purifies within one second must not share one.
base::Result<std::pair<std::string, fs::path>> new_backup_folder() {
    const std::string base_id = "purify-" + util::format_compact_utc(util::utc_now());
    if (base::Status made = util::create_private_dir(clients::config_backups_dir()); !made)
        return made.error();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string id = attempt == 0 ? base_id : base_id + "-" + std::to_string(attempt);
        const fs::path folder = clients::config_backups_dir() / id;
        if (::mkdir(folder.c_str(), 0700) == 0) return std::make_pair(id, folder);
        if (errno != EEXIST)
            return base::command_error_from_io(std::error_code(errno, std::generic_category()));
    }
    return base::command_error_from_io(std::make_error_code(std::errc::file_exists));
}

base::Result<std::string> make_pre_purify_backup() {
    base::Result<std::pair<std::string, fs::path>> made = new_backup_folder();
    if (!made) return std::move(made).error();
    const auto& [id, folder] = *made;
    const std::vector<fs::path> candidates = candidate_files();
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const fs::path& source = candidates[index];
        if (!is_existing_file(source)) continue;
        const std::string name =
            source.has_filename() ? clients::path_text(source.filename()) : "file-" + std::to_string(index);
        const std::string copy_name = std::to_string(index) + "-" + name;
        if (base::Status copied = copy_private(source, folder / copy_name); !copied) return copied.error();
        files.push_back({{"backupName", copy_name}, {"target", clients::path_text(source)}});
    }
    nlohmann::json manifest = nlohmann::json::object();
    // The backup store lists a backup by its `backupName`.
    manifest["backupName"] = id;
    manifest["clientId"] = "purify";
    manifest["createdAt"] = util::format_rfc3339_utc(util::utc_now());
    manifest["files"] = std::move(files);
    manifest["id"] = id;
    manifest["reason"] = "pre-purify";
    manifest["target"] = "purify";
    if (base::Status written = util::atomic_write(folder / "manifest.json", write_pretty_json(manifest));
        !written)
        return written.error();
    return id;
}

PurifyOutcome outcome_of(const std::string& category, const std::vector<PurifyFinding>& selected,
                         base::Result<std::vector<std::string>> result) {
    PurifyOutcome outcome;
    outcome.id = category + ":batch";
    outcome.category = category;
    for (const PurifyFinding& finding : selected) {
        if (finding.category != category) continue;
        outcome.title += (outcome.title.empty() ? "" : "；") + finding.title;
    }
    outcome.success = result.ok();
    if (result) {
        outcome.changed = std::move(result).value();
    } else {
        outcome.message = result.error().message;
    }
    return outcome;
}

}  // namespace

std::string write_pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json write_purify_report(const PurifyReport& report) {
    nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
    for (const PurifyOutcome& outcome : report.outcomes) {
        nlohmann::ordered_json entry;
        entry["id"] = outcome.id;
        entry["category"] = outcome.category;
        entry["title"] = outcome.title;
        entry["success"] = outcome.success;
        entry["changed"] = outcome.changed;
        entry["message"] = outcome.message;
        outcomes.push_back(std::move(entry));
    }
    nlohmann::ordered_json out;
    out["backupId"] = report.backup_id;
    out["outcomes"] = std::move(outcomes);
    out["warnings"] = report.warnings;
    out["remaining"] = report.remaining;
    return out;
}

base::Result<PurifyReport> purify_selected_findings(const relay::Endpoints& endpoints,
                                                    const std::vector<std::string>& ids) {
    const PurifyScan scan = scan_purify_targets(endpoints);
    std::vector<PurifyFinding> selected;
    for (const PurifyFinding& finding : scan.findings) {
        if (ids.empty() || std::find(ids.begin(), ids.end(), finding.id) != ids.end())
            selected.push_back(finding);
    }
    PurifyReport report;
    if (selected.empty()) {
        report.warnings.emplace_back(nothing_selected);
        return report;
    }
    base::Result<std::string> backup = make_pre_purify_backup();
    if (!backup) return std::move(backup).error();
    report.backup_id = std::move(backup).value();

    const PurifySelection selection = selection_of(selected);
    std::set<std::string> categories;
    for (const PurifyFinding& finding : selected) categories.insert(finding.category);
    for (const std::string& category : categories) {
        base::Result<std::vector<std::string>> result = std::vector<std::string>{};
        if (category == category_cc_switch) {
            result = clean_cc_switch(selection, report.warnings);
        } else if (category == category_claude_desktop) {
            if (const std::optional<fs::path> library = purify_config_library_dir()) {
                result = clean_config_library(*library, selection.library_entry_ids, selection.orphan_stems);
            }
        } else if (category == category_codex) {
            result = clean_codex_providers(selection.codex_providers, endpoints.hosts);
        }
        report.outcomes.push_back(outcome_of(category, selected, std::move(result)));
    }
    report.remaining = scan_purify_targets(endpoints).findings.size();
    return report;
}

base::Result<PurifyReport> purify_environment(PurifyContext& context, const std::vector<std::string>& ids) {
    std::lock_guard guard(context.config_operation_lock);
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes();
    if (!writer) return std::move(writer).error();
    return purify_selected_findings(context.endpoints, ids);
}

}  // namespace varnel::purify
