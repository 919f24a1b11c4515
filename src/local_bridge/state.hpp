#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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

struct ServerSlot {
    std::shared_ptr<BridgeServerTask> task;
    std::uint16_t port = 0;
};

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

// The bridge's part of the application state; every member behind a lock of its own.
// Lock order: route_change_lock, pending_routes_lock, routes_lock; server_lock, notice_lock.
// A restore holds restored_lock and takes routes, server and notice inside it, one at a time.
struct BridgeState {
    BridgeSettings settings;

    mutable std::shared_mutex routes_lock;
    std::map<std::string, BridgeRoute> routes;

    mutable std::mutex pending_routes_lock;
    std::map<std::string, PendingRoute> pending_routes;

    mutable std::mutex server_lock;
    std::optional<ServerSlot> server;

    // Held by whoever rewrites the registry, the credentials and the route table.
    mutable std::mutex route_change_lock;

    // Held for a whole restore; the flag is set once a restore succeeded.
    mutable std::mutex restored_lock;
    bool restored = false;

    mutable std::shared_mutex notice_lock;
    std::optional<std::string> notice;
};

}  // namespace varnel::bridge
