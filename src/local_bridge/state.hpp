#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "local_bridge/claude_slots.hpp"
#include "relay/build_config.hpp"

namespace varnel::bridge {

// One persisted route of the registry file.
struct RouteRecord {
    std::string id;
    std::int64_t key_id = 0;
    std::string client_id;
    std::string upstream_base;
    std::vector<std::string> models;
    std::map<std::string, std::string> model_aliases;
    std::string default_model;
    std::optional<ClaudeDesktopModels> desktop;
    std::string protocol;
    std::uint32_t max_output_tokens = 0;
    std::map<std::string, std::uint32_t> model_max_output_tokens;
    bool supports_thinking = false;
};

// A route of the in-memory table: the record and its two run-time secrets.
struct BridgeRoute {
    RouteRecord record;
    std::string local_token;
    std::string upstream_key;
};

// A route prepared by a configuration preview and not yet applied.
struct PendingRoute {
    std::chrono::steady_clock::time_point created_at{};
    BridgeRoute route;
};

// The running loopback server; defined by the server itself.
class BridgeServerTask;

// The only upstream a route may forward to: the relay's own gateway over HTTPS on port 443.
// Tests name their loopback relay here instead.
struct UpstreamRule {
    std::string scheme = "https";
    std::string host = std::string(relay::build_config::relay_host);
    std::uint16_t port = 443;
};

// Time limits of the upstream client.
struct UpstreamTimeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds idle{90'000};  // longest wait for the next bytes of an answer
    std::chrono::milliseconds total{600'000};
};

// Fixed for the life of the process; tests shorten the waits and move the port range.
struct BridgeSettings {
    std::uint16_t first_port = 8267;
    std::uint16_t last_port = 8299;
    std::chrono::milliseconds body_deadline{30'000};
    std::chrono::milliseconds keepalive_period{10'000};
    UpstreamTimeouts upstream;
    UpstreamRule upstream_rule;
};

// What the bridge's status command shows.
struct LocalBridgeStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::size_t route_count = 0;
    std::optional<std::string> notice;
};

// How a restore ended: its error, if any, and whether it counts as done (a restore that is done
// never runs again in this process).
struct RestoreOutcome {
    base::Status status;
    bool done = true;
};

class BridgeState;

// Whoever rewrites the registry, the credentials and the route table holds one for the whole
// change, so that changes run one at a time. Ends when it is destroyed.
class RouteChange {
public:
    RouteChange(RouteChange&&) = default;
    RouteChange& operator=(RouteChange&&) = delete;
    RouteChange(const RouteChange&) = delete;

private:
    friend class BridgeState;
    explicit RouteChange(std::mutex& lock) : lock_(lock) {}
    std::unique_lock<std::mutex> lock_;
};

// The bridge's part of the application state: the route table the requests read, the routes
// previews parked, the running server, the notice and the restore. Callers ask for what they
// want done; every operation takes and releases the locks it needs.
//
// Lock order, outermost first: restore, route change, pending routes, server, routes, notice. An
// operation only takes a lock while holding none that comes after it: a restore runs its steps
// inside the restore lock, a route change (RouteChange) its steps inside the change lock, and a
// server start clears the notice inside the server lock.
class BridgeState {
public:
    // Fixed before the bridge is first used, read without a lock.
    BridgeSettings settings;

    // ---- the route table --------------------------------------------------------------------
    // A copy of the route, taken under the read lock (each request takes one).
    std::optional<BridgeRoute> find_route(const std::string& route_id) const;
    void put_route(BridgeRoute route);
    void put_routes(std::vector<BridgeRoute> routes);
    void erase_routes(const std::vector<std::string>& route_ids);
    // The whole table at once (a restore).
    void replace_routes(std::map<std::string, BridgeRoute> routes);
    std::size_t route_count() const;
    // A copy of the table, by route id.
    std::map<std::string, BridgeRoute> route_snapshot() const;

    // ---- routes prepared by previews --------------------------------------------------------
    // Parks the route under its preview's id; routes parked `lifetime` ago or earlier go first.
    void hold_pending_route(const std::string& preview_id, BridgeRoute route,
                            std::chrono::steady_clock::duration lifetime);
    // The parked routes of these previews, which leave the parking; ids with none are skipped.
    std::vector<BridgeRoute> take_pending_routes(const std::vector<std::string>& preview_ids);
    // The route ids parked under these previews, left parked.
    std::vector<std::string> pending_route_ids(const std::vector<std::string>& preview_ids) const;
    std::size_t pending_route_count() const;

    // ---- route changes ----------------------------------------------------------------------
    // Waits for the change in progress to end.
    RouteChange begin_route_change();

    // ---- the server -------------------------------------------------------------------------
    // The running server's port; else `start` runs (one start at a time), and the server it
    // gives becomes the running one and the notice is cleared.
    base::Result<std::uint16_t> start_server_unless_running(
        const std::function<base::Result<std::shared_ptr<BridgeServerTask>>()>& start);
    // None when no server runs.
    std::shared_ptr<BridgeServerTask> running_server() const;
    // Stops the running server and empties its slot (for tests and tools).
    void stop_server();

    // ---- the notice -------------------------------------------------------------------------
    void set_notice(std::string text);
    std::optional<std::string> notice() const;

    // Server, route count and notice read together.
    LocalBridgeStatus status() const;

    // ---- the restore ------------------------------------------------------------------------
    // Runs `restore` unless a restore is done; a second caller waits for the first.
    base::Status restore_once(const std::function<RestoreOutcome()>& restore);
    bool is_restored() const;

private:
    mutable std::mutex restored_lock_;
    bool restored_ = false;

    std::mutex route_change_lock_;

    mutable std::mutex pending_routes_lock_;
    std::map<std::string, PendingRoute> pending_routes_;

    mutable std::mutex server_lock_;
    // The last server started; none before the first start and after a stop.
    std::shared_ptr<BridgeServerTask> server_;

    mutable std::shared_mutex routes_lock_;
    std::map<std::string, BridgeRoute> routes_;

    mutable std::shared_mutex notice_lock_;
    std::optional<std::string> notice_;
};

}  // namespace varnel::bridge
