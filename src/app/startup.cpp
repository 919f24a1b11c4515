#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "clients/write_recovery.hpp"
#include "platform/answering_file_system.hpp"
#include "platform/known_folders.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/codex_reset.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/purify_backup.hpp"
#include "purify/recorded_change_owners.hpp"
#include "purify/write_ahead.hpp"
#include "relay/endpoints.hpp"
#include "relay/local_store.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::app {

namespace {

constexpr const char* cache_marker = ".webview-cache-version";
constexpr std::uintmax_t max_marker_bytes = 4096;
constexpr std::string_view legacy_names[] = {"morvane.drossmere", "morvale.glenvar"};

// Prints the failure and fails with its text.
base::TextStatus report(const char* format, std::string error) {
    std::fprintf(stderr, "%s\n", fmt::format(fmt::runtime(format), error).c_str());
    return error;
}

// The start-up task's state, kept alive by the handlers that run it.
struct StartupTask : std::enable_shared_from_this<StartupTask> {
    StartupTask(std::shared_ptr<AppState> state, StartupHooks hooks, boost::asio::any_io_executor executor,
                std::chrono::steady_clock::duration period)
        : state(std::move(state)), hooks(std::move(hooks)), timer(executor), period(period) {}

    void restore() {
        if (hooks.restore_bridge_routes) {
            const base::Status restored = hooks.restore_bridge_routes(*state);
            if (!restored) state->bridge.set_notice(bridge_restore_failure_notice);
        }
        if (hooks.recover_codex_history) hooks.recover_codex_history(*state);
        round();
    }

    void round() {
        if (!hooks.run_model_sync_round) {
            return;
        }
        hooks.run_model_sync_round(*state);
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->round();
            }
        });
    }

    std::shared_ptr<AppState> state;
    StartupHooks hooks;
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration period;
};

// What keeps the start from checking the client files: a folder or file of theirs (one an
// interrupted write names among them) whose file system does not answer, a link into a hung network
// or FUSE mount followed to its end; found from workers left behind.
std::optional<std::string> client_files_not_answering(const clients::BackupOwners& owners,
                                                      const std::vector<std::string>& intent_files) {
    // Some owners list a folder to name their files.
    const std::optional<std::vector<std::filesystem::path>> files =
        platform::answer_within_bound<std::vector<std::filesystem::path>>(
            [owners] {
                std::vector<std::filesystem::path> all;
                for (const clients::BackupOwner& owner : owners) {
                    if (!owner.files) continue;
                    for (std::filesystem::path& file : owner.files()) all.push_back(std::move(file));
                }
                return all;
            },
            platform::file_system_answer_bound);
    if (!files) return "the client folders do not answer (their file system is not responding)";
    std::vector<std::filesystem::path> places;
    const auto add = [&](const std::filesystem::path& place) {
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    };
    std::vector<std::filesystem::path> all = *files;
    all.insert(all.end(), intent_files.begin(), intent_files.end());
    // A folder before its files: the one that does not answer is named, not the first file in it.
    for (const std::filesystem::path& file : all) add(file.parent_path());
    for (const std::filesystem::path& file : all) add(file);
    const std::vector<std::filesystem::path> silent = platform::places_not_answering(places);
    if (silent.empty()) return std::nullopt;
    return util::shown_path(silent.front()) + " does not answer (its file system is not responding)";
}

}  // namespace

bool is_bridge_background(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == bridge_background_switch) {
            return true;
        }
    }
    return false;
}

std::filesystem::path webview_data_dir() {
    if (auto cache = platform::cache_home()) {
        return *cache / relay::app_identifier;
    }
    return std::filesystem::path(".");
}

std::filesystem::path webview_storage_dir() {
    if (auto data = platform::data_home()) {
        return *data / relay::app_identifier / "webkit";
    }
    return std::filesystem::path("webkit");
}

const std::vector<std::string>& webview_cache_folders() {
    static const std::vector<std::string> folders = {"webkit/WebKitCache", "webkit/CacheStorage"};
    return folders;
}

base::TextStatus purge_stale_webview_cache(std::string_view version, const std::filesystem::path& data_dir) {
    constexpr const char* line = "Failed to purge stale WebView cache: {}";
    if (util::is_blank(version)) {
        return report(line, "application version must not be empty");
    }
    if (base::Status created = util::create_private_dir(data_dir); !created) {
        return report(line, created.error().message);
    }
    const auto marker = data_dir / cache_marker;
    // A missing, unreadable or oversized marker counts as another version; one that is no file
    // is set aside, so the marker written below can take its place.
    if (auto stored = util::read_own_record(marker, max_marker_bytes);
        stored && stored->has_value() && util::trim(**stored) == version) {
        return {};
    }
    std::optional<std::string> first_error;
    for (const auto& folder : webview_cache_folders()) {
        std::error_code removal;
        std::filesystem::remove_all(data_dir / folder, removal);
        if (removal && removal != std::errc::no_such_file_or_directory && !first_error) {
            first_error = (data_dir / folder).string() + ": " + base::command_error_from_io(removal).message;
        }
    }
    // Written even when a folder stayed, so the next start does not try again.
    if (base::Status written = util::atomic_write(marker, version); !written) {
        first_error = written.error().message;
    }
    if (first_error) {
        return report(line, *first_error);
    }
    return {};
}

base::TextStatus migrate_legacy_app_data(const std::filesystem::path& current) {
    constexpr const char* line = "Failed to migrate application data: {}";
    for (const auto name : legacy_names) {
        const auto legacy = current.parent_path() / name;
        std::error_code error;
        const auto status = std::filesystem::status(legacy, error);
        if (error || !std::filesystem::exists(status)) {
            continue;
        }
        if (legacy.lexically_normal() == current.lexically_normal()) {
            continue;
        }
        if (!std::filesystem::is_directory(status)) {
            return report(
                line, fmt::format("Legacy application data path is not a directory: {}", legacy.string()));
        }
        std::filesystem::directory_iterator entries(legacy, error);
        if (error) {
            return report(line, fmt::format("Failed to inspect legacy application data at {}: {}",
                                            legacy.string(), base::command_error_from_io(error).message));
        }
        for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
            if (error) {
                break;
            }
            const auto& entry = *entries;
            const auto target = current / entry.path().filename();
            std::error_code probe;
            if (std::filesystem::exists(std::filesystem::symlink_status(target, probe))) {
                continue;
            }
            // Our own folder, private like every folder the program makes for its data.
            (void)util::create_private_dir(current);
            std::error_code ignored;
            std::error_code renamed;
            std::filesystem::rename(entry.path(), target, renamed);
            if (renamed && entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
                std::filesystem::copy_file(entry.path(), target, ignored);
            }
        }
    }
    return {};
}

std::vector<std::filesystem::path> own_data_folders() {
    std::vector<std::filesystem::path> folders = {relay::app_data_dir(), webview_data_dir()};
    if (auto endpoints = relay::endpoints_path()) {
        folders.push_back(endpoints->parent_path());
    }
    return folders;
}

void remove_interrupted_writes(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        util::remove_interrupted_writes(folder);
    }
}

namespace {

// The owners a killed write is recovered with: a killed restore of a backup whose operation records
// ahead (a Codex reset, an undo of one) is finished with that backup's owners, as the restore ran;
// a killed apply, or a restore of any other backup, gives back only its own change.
clients::BackupOwners recovery_owners(const clients::BackupOwners& owners) {
    base::Result<std::optional<clients::WriteIntent>> intent = clients::read_write_intent();
    if (!intent || !intent->has_value()) return owners;
    base::Result<clients::BackupManifest> source = clients::load_config_backup((*intent)->source);
    if ((*intent)->operation != clients::apply_operation && source &&
        purify::is_recorded_codex_backup(*source))
        return backup_owners_for(*source);
    // A killed apply gives back only its own change, by the record it logged ahead; a killed
    // restore is finished only where the files are still as it found them or left them.
    clients::BackupOwners recorded = purify::recorded_change_owners();
    recorded.push_back(purify::purify_backup_owner());
    return recorded;
}

// Told to the page with the first detection: which client files were not looked at, and whether
// an interrupted change waits on them.
void keep_unchecked_start(const std::string& waiting_operation, const std::string& silent) {
    clients::WriteRecovery unchecked;
    unchecked.operation = waiting_operation;
    unchecked.outcome = "notChecked";
    unchecked.reason = silent + (waiting_operation.empty()
                                     ? ": the client files were not checked at start"
                                     : ": an interrupted change of the client files was neither finished nor "
                                       "rolled back; the next start does it once they answer");
    clients::keep_unchecked_start_report(unchecked);
}

// Whether the backup's owner records its operation ahead (a clean-up, a reset, an undo of either):
// only such a record is completed, and its backup removed when it shows no change, at the start.
bool owner_records_ahead(const clients::BackupManifest& manifest) {
    if (manifest.target == "purify" || purify::is_recorded_codex_backup(manifest)) return true;
    if (manifest.reason != "restore-safety" || manifest.restore_of.empty()) return false;
    base::Result<clients::BackupManifest> source = clients::load_config_backup(manifest.restore_of);
    return source && purify::is_codex_reset_backup(*source);
}

// The backups an intent still recorded after the recovery names: it waits for another start.
std::vector<std::string> waiting_backups() {
    base::Result<std::optional<clients::WriteIntent>> intent = clients::read_write_intent();
    if (!intent || !intent->has_value()) return {};
    std::vector<std::string> ids = (*intent)->backup_ids;
    if (!(*intent)->source.empty()) ids.push_back((*intent)->source);
    return ids;
}

}  // namespace

void recover_client_files(std::chrono::milliseconds lock_wait) {
    const clients::BackupOwners owners = backup_owners();
    // Before the lock: a check that waited on a mount would hold it, and the start, for ever.
    const base::Result<std::optional<clients::WriteIntent>> intent = clients::read_write_intent();
    const bool waits = intent && intent->has_value();
    if (std::optional<std::string> silent =
            client_files_not_answering(owners, waits ? (*intent)->files : std::vector<std::string>{})) {
        (void)report("Client files not checked for an interrupted write: {}", *silent);
        keep_unchecked_start(waits ? (*intent)->operation : std::string(), *silent);
        return;
    }
    // An intent found while another copy holds the lock is that copy's live write: left alone.
    base::Result<clients::ClientWriteLock> writer = clients::lock_client_writes(lock_wait);
    if (!writer) {
        (void)report("Client files not checked for an interrupted write: {}", writer.error().message);
        return;
    }
    if (std::optional<clients::WriteRecovery> recovery =
            clients::recover_interrupted_client_write(recovery_owners(owners))) {
        // Its report was kept before its intent went.
        std::fprintf(stderr, "Interrupted client %s recovered: %s\n", recovery->operation.c_str(),
                     recovery->outcome.c_str());
    }
    // A clean-up killed before its record was complete: completed from what it logged ahead, or removed.
    purify::settle_interrupted_records(owner_records_ahead, waiting_backups());
    clients::remove_stray_client_files(owners);
    purify::remove_copy_left_beside_cc_switch_database();
    purify::remove_interrupted_environment_writes(purify::default_environment_scopes());
}

relay::SecureStorageMode read_startup_storage_mode() {
    // Only a text value names a mode; a value of another type reads as no row.
    base::Result<std::optional<std::string>> stored = relay::query_local_text(
        "SELECT value FROM secure_storage_settings WHERE name = ?1 AND typeof(value) = 'text'",
        {"secure_storage_mode"});
    if (!stored || !*stored) {
        return relay::SecureStorageMode::secure;
    }
    auto mode = relay::parse_secure_storage_mode(**stored);
    return mode ? *mode : relay::SecureStorageMode::secure;
}

void start_startup_task(std::shared_ptr<AppState> state, StartupHooks hooks,
                        boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period) {
    auto task = std::make_shared<StartupTask>(std::move(state), std::move(hooks), executor, period);
    boost::asio::post(executor, [task] { task->restore(); });
}

}  // namespace varnel::app
