#pragma once

// The one application state of the process. Built once by build_app_state, shared by
// std::shared_ptr, never replaced or copied.
//
// Access rules: `endpoints` and `api_client` never change and are read without a lock (take a
// copy of the Endpoints and of the client handle). Every other member is read or changed only
// while its lock (the `*_lock` member right above it) is held, and the lock is released as soon
// as the value has been copied or changed -- except `config_operation_lock` and
// `model_sync_round_lock`, which are held for a whole operation, and `secure_storage_mode_lock`,
// held for a whole change of mode.
//
// Lock orders where one operation takes two:
//   model-sync round: model_sync_round_lock, then (inside, released again) config_operation_lock,
//                     then model_sync_status_lock for writing; the round lock is released last;
//   sign-out:         session_lock for writing, then detected_clients_lock.
// The bridge keeps its locks to itself (local_bridge/state.hpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "auth/desktop_login_state.hpp"
#include "auth/session.hpp"
#include "clients/detected_client.hpp"
#include "clients/preview_cache.hpp"
#include "codex_sync/history_context.hpp"
#include "codex_sync/history_operation.hpp"
#include "keys/import_context.hpp"
#include "local_bridge/state.hpp"
#include "model_sync/status.hpp"
#include "platform/embedded_view_host.hpp"
#include "platform/process_environment.hpp"
#include "platform/secret_service.hpp"
#include "relay/secure_storage_mode.hpp"
#include "tools/running_actions.hpp"
#include "util/worker_threads.hpp"

namespace varnel::util {
class HttpClient;
}

namespace varnel::relay {
struct Endpoints;
}

namespace varnel::app {

class AppState {
public:
    static constexpr std::size_t blocking_threads = 4;

    // The endpoints in force since start-up; changed endpoints take effect after a restart.
    std::shared_ptr<const relay::Endpoints> endpoints;
    // The shared relay client (user agent "drossmere/2.0.0", 30 s total time-out).
    std::shared_ptr<util::HttpClient> api_client;

    bridge::BridgeState bridge;

    mutable std::shared_mutex session_lock;
    std::optional<auth::Session> session;
    // Also under session_lock: raised by every sign-out, so that a sign-in, restore or refresh
    // that began before it cannot bring the session back when it finishes.
    std::uint64_t session_generation = 0;

    mutable std::mutex config_previews_lock;
    std::map<std::string, clients::CachedPreview> config_previews;

    // The configuration-operation lock: also serialises every change of client configuration.
    mutable std::mutex config_operation_lock;
    std::optional<keys::KeyImportContext> config_operation;

    // Long file and database work (the Codex history) runs here, off the command pool; its threads
    // start when work comes and end when it has been gone a while, so an idle process keeps none.
    util::WorkerThreads blocking_pool{blocking_threads};

    mutable std::mutex history_operations_lock;
    std::map<std::string, codex_sync::HistoryOperation> history_operations;
    // The start-up recovery of an interrupted history run; it guards itself.
    std::shared_ptr<codex_sync::StartupRecovery> history_recovery =
        std::make_shared<codex_sync::StartupRecovery>();
    // The program and arguments that do the history's file work in a process of their own; set
    // once before the first command, empty where the work runs in this process.
    std::vector<std::string> history_worker_command;

    mutable std::mutex running_tool_actions_lock;
    std::map<std::string, tools::RunningToolAction> running_tool_actions;

    // The environment the program's children get, read once at start; it guards itself. The
    // Codex environment reset and its undo change it, never the process's own environment.
    platform::ProcessEnvironment process_environment;

    mutable std::mutex secure_storage_mode_lock;
    relay::SecureStorageMode secure_storage_mode = relay::SecureStorageMode::secure;
    // The system store connection the refresh token is read and stored over: kept for the life
    // of the program so that a session restore does not open one and its session every time.
    // It guards itself.
    platform::SecretConnection keyring;

    mutable std::mutex detected_clients_lock;
    std::map<std::string, clients::DetectedClient> detected_clients;

    mutable std::mutex desktop_login_lock;
    std::optional<auth::PendingDesktopFlow> desktop_login;

    mutable std::shared_mutex model_sync_status_lock;
    model_sync::ModelSyncStatus model_sync_status;

    // Held by each model-sync round for its whole run.
    mutable std::mutex model_sync_round_lock;

    // The host of the child web views: headless until the shell installs its window's host.
    mutable std::mutex embedded_view_host_lock;
    std::shared_ptr<platform::EmbeddedViewHost> embedded_view_host =
        std::make_shared<platform::HeadlessEmbeddedViewHost>();
};

// Builds the state: the shared client, the endpoints of start-up, everything else at its initial
// value (secure storage mode "secure" until start-up reads the stored one). Never fails.
std::shared_ptr<AppState> build_app_state();

// A state around the given endpoints and client, for tests and tools that must not read the
// user's endpoints file.
std::shared_ptr<AppState> build_app_state_with(std::shared_ptr<const relay::Endpoints> endpoints,
                                               std::shared_ptr<util::HttpClient> api_client);

// The child-view host in force, and its replacement by the shell once the main window exists.
std::shared_ptr<platform::EmbeddedViewHost> embedded_view_host(const AppState& state);
void install_embedded_view_host(AppState& state, std::shared_ptr<platform::EmbeddedViewHost> host);

// A copy of the secure-storage mode, taken under its lock.
relay::SecureStorageMode current_secure_storage_mode(const AppState& state);

}  // namespace varnel::app
