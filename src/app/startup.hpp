#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/errors.hpp"
#include "clients/client_write_lock.hpp"
#include "relay/secure_storage_mode.hpp"

namespace varnel::app {

class AppState;

inline constexpr std::string_view bridge_background_switch = "--bridge-background";

// Whether any argument, the program path included, is exactly "--bridge-background".
bool is_bridge_background(const std::vector<std::string>& args);

// ---- Web view cache ------------------------------------------------------------------------

// The web view's folder: $XDG_CACHE_HOME/cloud.tessaro.varnelai (~/.cache when unset, "." when
// there is no home either). The web view's caches live in its subfolder "webkit".
std::filesystem::path webview_data_dir();

// Where the web view keeps what must survive a version change (local storage, cookies):
// $XDG_DATA_HOME/cloud.tessaro.varnelai/webkit (~/.local/share when unset).
std::filesystem::path webview_storage_dir();

// The cache folders removed after a version change, relative to the web view folder, in order.
const std::vector<std::string>& webview_cache_folders();

// Removes the web view's caches when ".webview-cache-version" does not hold `version`, then
// writes it. Never stops the start: a failure is printed as "Failed to purge stale WebView
// cache: {}" and also returned.
base::TextStatus purge_stale_webview_cache(std::string_view version, const std::filesystem::path& data_dir);

// ---- Legacy application data ---------------------------------------------------------------

// Moves the entries of the folders of two earlier identifiers ("morvane.drossmere", then
// "morvale.glenvar", siblings of `current`) into `current` where no entry of that name exists.
// A failure that ends the migration is printed as "Failed to migrate application data: {}" and
// also returned.
base::TextStatus migrate_legacy_app_data(const std::filesystem::path& current);

// ---- Interrupted writes ----------------------------------------------------------------------

// The folders of the program's own files: the application data folder, the endpoints folder and
// the web view folder.
std::vector<std::filesystem::path> own_data_folders();

// Removes the temporary files that writes interrupted by the end of an earlier process left in
// the program's own folders (util::remove_interrupted_writes).
void remove_interrupted_writes(const std::vector<std::filesystem::path>& folders);

// ---- Client files ------------------------------------------------------------------------------

// Brings the client files that a killed apply or restore left half written back to one state
// (the report waits for the page), and removes what interrupted writes and backups of ours left in
// the clients' folders and the backups folder. Runs before any command can write, holding the
// client write lock: when another copy holds it longer than `lock_wait`, its write is live and
// nothing is done. Nor is anything when a client folder or file, or one the unfinished write names,
// does not answer (platform::places_not_answering: a mount that never answers, or a link into one,
// followed to its end): the lock is not taken, the start goes on, named why, and the page
// is told which client files were not checked (clients::keep_unchecked_start_report).
void recover_client_files(std::chrono::milliseconds lock_wait = clients::client_write_lock_wait);

// ---- Secure-storage mode ---------------------------------------------------------------------

// The mode stored in the local database; "secure" when there is none or it cannot be read.
relay::SecureStorageMode read_startup_storage_mode();

// ---- Start-up task ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds model_sync_period{900};
inline constexpr const char* bridge_restore_failure_notice =
    "本地转换链路恢复失败，请打开快速配置重新应用；请检查端口占用和系统凭据库。";

// What the start-up task calls into; a subsystem that is not there leaves its hook empty.
struct StartupHooks {
    std::function<base::Status(AppState&)> restore_bridge_routes;
    // Finishes or rolls back a Codex history run that an earlier process left cut short.
    std::function<void(AppState&)> recover_codex_history;
    std::function<void(AppState&)> run_model_sync_round;
};

// Restores the bridge routes once (a failure becomes the bridge notice) and deals with an
// interrupted Codex history run, then runs a model-sync round at once and again `period` after
// the end of each round, for the life of the process. The waits are timers of the executor and
// occupy no thread.
void start_startup_task(std::shared_ptr<AppState> state, StartupHooks hooks,
                        boost::asio::any_io_executor executor,
                        std::chrono::steady_clock::duration period = model_sync_period);

}  // namespace varnel::app
