/*
 * Runs a purify from a fresh scan to the final report. The wanted findings are matched against the
 * scan, a backup is made, and findings whose files it could not keep are set aside. The rest are
 * sorted into one selection that the category cleaners share, each cleaner giving one batch
 * outcome. The backup must exist before the first cleaner runs, because its manifest carries the
 * record written ahead of each change. After the last category the record is settled and a second
 * scan counts what remains.
 */
#include "purify/purify_execution.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "clients/client_write_lock.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify/purify_scan.hpp"
#include "purify/write_ahead.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view nothing_selected = "没有可净化的项目。";

// The caller must have checked that `id` starts with `prefix`: only the length is used here, and
// an id shorter than the prefix would make `substr` throw.
std::string after_prefix(const std::string& id, std::string_view prefix) {
    return id.substr(prefix.size());
}

// Sorts findings by the form of their ids, since the cleaners take bare ids without the prefix.
// The sets drop duplicates, and an id of no known form is ignored. `rfind(prefix, 0)` can match
// only at position 0, so it is a starts-with test.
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

// Folds a category's findings into one outcome, because its cleaner returns a single result for
// all of them. Titles are joined, so "A" and "B" become "A；B". The message is set here only on
// failure; the caller fills it from the note on success.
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

// The files removing a finding writes or removes.
std::vector<fs::path> files_changed_by(const PurifyFinding& finding) {
    // Must stay in step with what the cleaners write: a file left out here would let a finding run
    // although that file has no backup.
    const std::string& id = finding.id;
    std::vector<fs::path> files;
    const std::optional<fs::path> library = purify_config_library_dir();
    if (id.rfind(claude_entry_prefix, 0) == 0 || id.rfind(claude_orphan_prefix, 0) == 0) {
        if (library) files.push_back(*library / "_meta.json");
        // For an entry whose id is no plain file name the target is `_meta.json` itself, which is
        // then listed twice; the lookup stops at its first hit, so this does no harm.
        files.emplace_back(finding.target);
    } else if (id.rfind(codex_provider_prefix, 0) == 0) {
        files.push_back(clients::codex_home_paths().config);
    } else if (id.rfind(cc_switch_provider_prefix, 0) == 0) {
        // All three files count for each provider, because removing the last one edits the
        // settings files too. One unkept settings file therefore holds back every provider
        // finding.
        if (const std::optional<fs::path> folder = cc_switch_dir()) {
            for (std::string_view name :
                 {cc_switch::database_file, cc_switch::settings_file, cc_switch::live_state_file})
                files.push_back(*folder / std::string(name));
        }
    } else if (id == cc_switch_library_entry_id && library) {
        files.push_back(*library / "_meta.json");
        if (const std::optional<std::string> entry = cc_switch_library_entry(*library);
            entry && is_plain_file_name(*entry))
            files.push_back(*library / (*entry + ".json"));
    }
    return files;
}

// The first file the finding changes that the backup could not keep, with why.
std::optional<std::pair<fs::path, std::string>> unkept_file(const PurifyFinding& finding,
                                                            const PurifyBackup& backup) {
    // Paths are looked up as map keys, so they must be built the same way as the backup's
    // candidates. With several unkept files, the order of the list decides which one is named.
    for (const fs::path& file : files_changed_by(finding)) {
        auto found = backup.unkept.find(file);
        if (found != backup.unkept.end()) return *found;
    }
    return std::nullopt;
}

// Keeps the finding's own id rather than a batch id, and `success` stays at its default of false.
PurifyOutcome held_back_outcome(const PurifyFinding& finding, const fs::path& file,
                                const std::string& reason) {
    PurifyOutcome outcome;
    outcome.id = finding.id;
    outcome.category = finding.category;
    outcome.title = finding.title;
    outcome.message = fmt::format("该项未清理：{} 无法先备份（{}）", util::shown_path(file), reason);
    return outcome;
}

}  // namespace

// The `replace` handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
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
        // A changed file is shown as the warnings name files: the home folder as "~".
        nlohmann::ordered_json changed = nlohmann::ordered_json::array();
        // Only a line that starts with "/" is taken for a path; a sentence such as "cc-switch.db:
        // ..." passes unchanged.
        for (const std::string& line : outcome.changed)
            changed.push_back(line.starts_with('/') ? util::shown_path(line) : line);
        entry["changed"] = std::move(changed);
        entry["message"] = outcome.message;
        if (!outcome.message_names.empty()) entry["messageNames"] = outcome.message_names;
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
                                                    const std::vector<std::string>& ids,
                                                    const clients::WriteStepObserver& observer) {
    // The ids come from an earlier scan, so they are matched against the present state: one whose
    // finding has gone selects nothing.
    const PurifyScan scan = scan_purify_targets(endpoints);
    std::vector<PurifyFinding> selected;
    for (const PurifyFinding& finding : scan.findings) {
        if (ids.empty() || std::find(ids.begin(), ids.end(), finding.id) != ids.end())
            selected.push_back(finding);
    }
    PurifyReport report;
    // A busy CC Switch database was not read: what it holds is unknown, never "nothing to clean".
    const bool wants_cc_switch =
        ids.empty() || std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
            // A busy database yields no provider findings to match, so the id's own prefix must
            // tell that CC Switch was asked for.
            return id.rfind(category_cc_switch, 0) == 0;
        });
    // With nothing else selected the busy database fails the run; otherwise it is a warning and
    // the other findings go on.
    if (!scan.cc_switch_busy.empty() && wants_cc_switch) {
        if (selected.empty()) return base::tool_failure(scan.cc_switch_busy);
        report.warnings.push_back(scan.cc_switch_busy);
    }
    if (selected.empty()) {
        report.warnings.emplace_back(nothing_selected);
        return report;
    }
    base::Result<PurifyBackup> backup = make_pre_purify_backup(RecordAhead::pending);
    if (!backup) return std::move(backup).error();
    report.backup_id = backup->id;
    std::optional<OperationRecord> record;
    if (!backup->id.empty()) {
        // Read back before any cleaner runs, so a manifest that cannot be loaded ends the run with
        // no client file changed.
        base::Result<clients::BackupManifest> manifest = clients::load_config_backup(backup->id);
        if (!manifest) return std::move(manifest).error();
        record.emplace(std::move(manifest).value(), observer);
    }
    const WriteAhead ahead = record ? record->ahead() : WriteAhead{};
    clients::report_step(observer, "backup made");

    // A finding runs only when every file it changes is in the backup; the others go on.
    std::vector<PurifyFinding> runnable;
    std::vector<PurifyOutcome> held_back;
    for (const PurifyFinding& finding : selected) {
        if (const auto unkept = unkept_file(finding, *backup)) {
            held_back.push_back(held_back_outcome(finding, unkept->first, unkept->second));
        } else {
            runnable.push_back(finding);
        }
    }
    // Built from the runnable findings only, so what was held back never reaches a cleaner.
    const PurifySelection selection = selection_of(runnable);
    // Kept by the write-ahead record instead, which has it on the disk before each write.
    nlohmann::json cc_switch_record = nlohmann::json::object();
    // Taken from all selected findings, not just the runnable ones, so that a category held back
    // entirely still gets its outcomes into the report. The set also fixes the order in which
    // categories run.
    std::set<std::string> categories;
    for (const PurifyFinding& finding : selected) categories.insert(finding.category);
    for (const std::string& category : categories) {
        const bool runs = std::any_of(runnable.begin(), runnable.end(), [&](const PurifyFinding& finding) {
            return finding.category == category;
        });
        if (runs) {
            // Starts as an empty success, which stands if the library folder is no longer found.
            base::Result<std::vector<std::string>> result = std::vector<std::string>{};
            // Said beside a success: what was done, and what could not be.
            CleanupNote note;
            if (category == category_cc_switch) {
                result = clean_cc_switch(selection, report.warnings, note, cc_switch_record, ahead);
            } else if (category == category_claude_desktop) {
                if (const std::optional<fs::path> library = purify_config_library_dir()) {
                    result = clean_config_library(*library, selection.library_entry_ids,
                                                  selection.orphan_stems, report.warnings, ahead);
                }
            } else if (category == category_codex) {
                result =
                    clean_codex_providers(selection.codex_providers, endpoints.hosts, report.warnings, ahead);
            }
            // A failure ends up in this category's outcome and does not stop the loop, so later
            // categories still run.
            PurifyOutcome outcome = outcome_of(category, runnable, std::move(result));
            // On failure the note is dropped, since it would overwrite the error's message.
            if (outcome.success) {
                outcome.message = std::move(note.text);
                outcome.message_names = std::move(note.names);
            }
            report.outcomes.push_back(std::move(outcome));
            clients::report_step(observer, "category cleaned");
        }
        for (const PurifyOutcome& outcome : held_back) {
            if (outcome.category == category) report.outcomes.push_back(outcome);
        }
    }
    // A backup that cannot be settled now stays pending, unlisted, and is settled at the next start.
    if (record) {
        // Reached after failed categories too, as they may have changed files before failing. A
        // false result clears the id, so the report names no backup; an error leaves the id in
        // place.
        base::Result<bool> kept = settle_operation_record(record->manifest());
        if (kept && !*kept) report.backup_id.clear();
        clients::report_step(observer, "record settled");
    }
    const PurifyScan rescan = scan_purify_targets(endpoints);
    // Counts everything the second scan finds, including what the user left out: with five
    // findings, two of them cleaned and nothing else changed, this is 3.
    report.remaining = rescan.findings.size();
    // The first scan may have put the same sentence in the warnings already; it is added only
    // once.
    if (!rescan.cc_switch_busy.empty() && std::find(report.warnings.begin(), report.warnings.end(),
                                                    rescan.cc_switch_busy) == report.warnings.end())
        report.warnings.push_back(rescan.cc_switch_busy);
    return report;
}

base::Result<PurifyReport> purify_environment(PurifyContext& context, const std::vector<std::string>& ids) {
    // Both locks are held until the run returns, covering the scans as well as the writes. The
    // client write lock is taken second, and failing to get it ends the command before the first
    // scan.
    std::lock_guard guard(context.config_operation_lock);
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes();
    if (!writer) return std::move(writer).error();
    return purify_selected_findings(context.endpoints, ids);
}

}  // namespace varnel::purify
