/*
 * Builds the report on a Codex home by reading config.toml, then the databases, then the first
 * lines of the session files, then the backups and saved settings. Trouble met on the way becomes
 * a warning or a missing value and the reading goes on; only the options check returns an error.
 * Session files are read in parallel, but the report itself is filled by one thread, so its lists
 * keep a steady order.
 */
#include "codex_sync/inspection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "codex_sync/codex_home.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/settings_file.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// Keeps the order of first appearance, which sorting or a set would lose; the search is linear.
void append_unique(std::vector<std::string>& list, const std::string& item) {
    for (const auto& entry : list) {
        if (entry == item) return;
    }
    list.push_back(item);
}

}  // namespace

base::Result<HistorySyncReport> inspect_codex_history(const fs::path& codex_home,
                                                      const HistorySyncOptions& options) {
    if (auto valid = check_history_options(options); !valid) return valid.error();
    // Comes after the options check, so invalid options are an error even where there is no home.
    if (!has_metadata(codex_home)) return disabled_history_report(options);

    HistorySyncReport report;
    report.preview = true;
    const fs::path config = codex_home / "config.toml";
    if (auto provider = read_codex_model_provider(config)) {
        // Must stay before the move in the next statement, which takes the provider's text away.
        report.current_provider_name = read_codex_provider_name(config, *provider);
        report.current_provider = std::move(provider).value();
    }
    report.configured_providers = read_codex_model_providers(config);

    for (const char* name : history_database_names) {
        const fs::path path = codex_home / name;
        if (!has_metadata(path)) continue;
        HistoryDatabaseInspection inspection = inspect_history_database(path);
        // A file that has a database's name but is not Codex's is passed over without a warning.
        if (!inspection.is_codex_database) continue;
        report.databases.push_back(inspection.path);
        for (const auto& [provider, count] : inspection.provider_counts)
            append_unique(report.database_providers, provider);
        // A failed check only adds a warning: the database stays listed and its providers are
        // already counted.
        if (!inspection.quick_check_ok) {
            report.warnings.push_back("Database backup failed integrity check: " + inspection.path);
        }
    }

    const RolloutListing listing = list_rollout_files(codex_home);
    report.session_files = listing.sessions.size();
    report.archived_session_files = listing.archived_sessions.size();
    report.warnings.insert(report.warnings.end(), listing.unchecked.begin(), listing.unchecked.end());
    // Points into `listing`, which is const and outlives every use, so no path is copied.
    std::vector<const fs::path*> files;
    for (const auto* list : {&listing.sessions, &listing.archived_sessions}) {
        for (const fs::path& file : *list) files.push_back(&file);
    }
    // The files are read side by side, a block at a time so that what they tell is held for one
    // block only, and taken in the listing's order.
    struct FirstLine {
        // At most one of the two is set. Neither is when the file names no provider, and such a
        // file adds nothing to the report.
        std::optional<std::string> refusal;
        std::optional<std::string> provider;
    };
    constexpr std::size_t block = 1024;
    std::vector<FirstLine> first_lines;
    // With 2500 files the blocks hold 1024, 1024 and 452; with none the loop does not run.
    for (std::size_t begin = 0; begin < files.size(); begin += block) {
        first_lines.assign(std::min(block, files.size() - begin), FirstLine{});
        // Each call writes only its own slot, so the slots need no lock; the report is not touched
        // until the whole block is read.
        for_each_file_index(first_lines.size(), [&](std::size_t i) {
            const fs::path& file = *files[begin + i];
            // A link is named as the sync refuses it, never followed (it may lead into a hung
            // mount); a FIFO or a device there is named, never opened for reading.
            struct stat node {};
            // lstat looks at the link itself, where stat would follow it. If lstat fails, the file
            // goes on to the next check.
            if (::lstat(file.c_str(), &node) == 0 && S_ISLNK(node.st_mode)) {
                first_lines[i].refusal = "Links are not allowed in managed history paths: " + file.string();
                return;
            }
            if (base::Result<bool> regular = util::has_regular_client_file(file); !regular) {
                first_lines[i].refusal = regular.error().message;
                return;
            }
            first_lines[i].provider = rollout_file_provider(file);
        });
        for (FirstLine& line : first_lines) {
            if (line.refusal) {
                report.warnings.push_back(std::move(*line.refusal));
            } else if (line.provider) {
                append_unique(report.rollout_providers, *line.provider);
            }
        }
    }

    report.backup_listing = describe_history_backups(codex_home);
    // The same ids in the same order as the listing, without what each backup was made before.
    for (const HistoryBackupListing& backup : report.backup_listing) report.backups.push_back(backup.id);
    report.settings = read_saved_history_settings(codex_home, options);
    // An inspection that went well also ends as "skipped", since no sync was run; the message
    // tells it from a sync skipped for a blank provider.
    report.status = "skipped";
    report.skipped = true;
    report.message = "inspection completed";
    return report;
}

}  // namespace varnel::codex_sync
