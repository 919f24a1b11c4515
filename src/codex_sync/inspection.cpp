#include "codex_sync/inspection.hpp"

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
    if (!has_metadata(codex_home)) return disabled_history_report(options);

    HistorySyncReport report;
    report.preview = true;
    const fs::path config = codex_home / "config.toml";
    if (auto provider = read_codex_model_provider(config)) {
        report.current_provider_name = read_codex_provider_name(config, *provider);
        report.current_provider = std::move(provider).value();
    }
    report.configured_providers = read_codex_model_providers(config);

    for (const char* name : history_database_names) {
        const fs::path path = codex_home / name;
        if (!has_metadata(path)) continue;
        HistoryDatabaseInspection inspection = inspect_history_database(path);
        if (!inspection.is_codex_database) continue;
        report.databases.push_back(inspection.path);
        for (const auto& [provider, count] : inspection.provider_counts)
            append_unique(report.database_providers, provider);
        if (!inspection.quick_check_ok) {
            report.warnings.push_back("Database backup failed integrity check: " + inspection.path);
        }
    }

    const RolloutListing listing = list_rollout_files(codex_home);
    report.session_files = listing.sessions.size();
    report.archived_session_files = listing.archived_sessions.size();
    for (const auto* files : {&listing.sessions, &listing.archived_sessions}) {
        for (const fs::path& file : *files) {
            // A FIFO or a device there is named, never opened for reading.
            if (base::Result<bool> regular = util::has_regular_client_file(file); !regular) {
                report.warnings.push_back(regular.error().message);
                continue;
            }
            if (auto provider = rollout_file_provider(file))
                append_unique(report.rollout_providers, *provider);
        }
    }

    report.backups = list_history_backups(codex_home);
    report.settings = read_saved_history_settings(codex_home, options);
    report.status = "skipped";
    report.skipped = true;
    report.message = "inspection completed";
    return report;
}

}  // namespace varnel::codex_sync
