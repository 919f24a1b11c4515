#include "purify/purify_execution.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "clients/client_write_lock.hpp"
#include "clients/config_service.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify/purify_scan.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view nothing_selected = "没有可净化的项目。";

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
