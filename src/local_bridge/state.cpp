/*
 * Keeps the bridge's shared state, with a lock for each part: the route table, the routes parked
 * by previews, the running server, the notice and the restore flag. Readers get copies or a shared
 * pointer, so they hold no lock while they work with the result. Callbacks for a server start and
 * a restore run inside their lock, which makes a second caller wait for the first one's outcome.
 */
#include "local_bridge/state.hpp"

#include <iterator>

#include "local_bridge/server.hpp"

namespace varnel::bridge {

// ---- the route table ------------------------------------------------------------------------

std::optional<BridgeRoute> BridgeState::find_route(const std::string& route_id) const {
    std::shared_lock lock(routes_lock_);
    auto found = routes_.find(route_id);
    if (found == routes_.end()) return std::nullopt;
    // The copy is made before the lock is released, so a later change or removal of the route does
    // not touch a request already using it.
    return found->second;
}

void BridgeState::put_route(BridgeRoute route) {
    std::unique_lock lock(routes_lock_);
    const std::string id = route.record.id;
    routes_[id] = std::move(route);
}

void BridgeState::put_routes(std::vector<BridgeRoute> routes) {
    // One lock spans the whole batch, so a reader sees none of the new routes or all of them. For
    // a repeated id the last one stays.
    std::unique_lock lock(routes_lock_);
    for (BridgeRoute& route : routes) {
        const std::string id = route.record.id;
        routes_[id] = std::move(route);
    }
}

void BridgeState::erase_routes(const std::vector<std::string>& route_ids) {
    std::unique_lock lock(routes_lock_);
    for (const std::string& id : route_ids) routes_.erase(id);
}

void BridgeState::replace_routes(std::map<std::string, BridgeRoute> routes) {
    std::unique_lock lock(routes_lock_);
    routes_ = std::move(routes);
}

std::size_t BridgeState::route_count() const {
    std::shared_lock lock(routes_lock_);
    return routes_.size();
}

std::map<std::string, BridgeRoute> BridgeState::route_snapshot() const {
    std::shared_lock lock(routes_lock_);
    return routes_;
}

// ---- routes prepared by previews ------------------------------------------------------------

void BridgeState::hold_pending_route(const std::string& preview_id, BridgeRoute route,
                                     std::chrono::steady_clock::duration lifetime) {
    std::lock_guard lock(pending_routes_lock_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_routes_.begin(); it != pending_routes_.end();) {
        // Age is checked when a new route is parked, and one exactly `lifetime` old already goes.
        // erase() returns the next element, so the loop continues without touching the removed
        // one.
        it = now - it->second.created_at >= lifetime ? pending_routes_.erase(it) : std::next(it);
    }
    pending_routes_[preview_id] = PendingRoute{now, std::move(route)};
}

std::vector<BridgeRoute> BridgeState::take_pending_routes(const std::vector<std::string>& preview_ids) {
    std::lock_guard lock(pending_routes_lock_);
    std::vector<BridgeRoute> taken;
    for (const std::string& id : preview_ids) {
        auto found = pending_routes_.find(id);
        if (found == pending_routes_.end()) continue;
        // Routes come out in the order of the ids given. An id listed twice yields its route once,
        // because the first hit removes it.
        taken.push_back(std::move(found->second.route));
        pending_routes_.erase(found);
    }
    return taken;
}

std::vector<std::string> BridgeState::pending_route_ids(const std::vector<std::string>& preview_ids) const {
    std::lock_guard lock(pending_routes_lock_);
    std::vector<std::string> ids;
    for (const std::string& id : preview_ids) {
        auto found = pending_routes_.find(id);
        if (found != pending_routes_.end()) ids.push_back(found->second.route.record.id);
    }
    return ids;
}

std::size_t BridgeState::pending_route_count() const {
    std::lock_guard lock(pending_routes_lock_);
    return pending_routes_.size();
}

// ---- route changes --------------------------------------------------------------------------

RouteChange BridgeState::begin_route_change() {
    // The lock is held by the returned object, not by this call. The mutex is not recursive, so a
    // thread that still holds a change must not begin another.
    return RouteChange(route_change_lock_);
}

// ---- the server -----------------------------------------------------------------------------

base::Result<std::uint16_t> BridgeState::start_server_unless_running(
    const std::function<base::Result<std::shared_ptr<BridgeServerTask>>()>& start) {
    std::lock_guard server_guard(server_lock_);
    // A server that has finished by itself may still sit in the slot; it counts as not running and
    // gets replaced.
    if (server_ && !server_->finished()) return server_->port();
    // Runs with the server lock held, so `start` must not call status(), running_server() or
    // stop_server() on this state, which would wait for the same lock. On failure the slot and the
    // notice stay as they were.
    base::Result<std::shared_ptr<BridgeServerTask>> started = start();
    if (!started) return std::move(started).error();
    server_ = std::move(started).value();
    const std::uint16_t port = server_->port();
    {
        std::unique_lock notice_guard(notice_lock_);
        notice_.reset();
    }
    return port;
}

std::shared_ptr<BridgeServerTask> BridgeState::running_server() const {
    std::lock_guard server_guard(server_lock_);
    if (!server_ || server_->finished()) return nullptr;
    return server_;
}

void BridgeState::stop_server() {
    std::shared_ptr<BridgeServerTask> task;
    {
        std::lock_guard server_guard(server_lock_);
        // The slot is emptied before the stop, so other callers already see no server while the
        // old one winds down.
        task = std::move(server_);
    }
    // Outside the lock: the stop waits for the requests in progress.
    if (task) task->stop();
}

// ---- the notice -----------------------------------------------------------------------------

void BridgeState::set_notice(std::string text) {
    std::unique_lock lock(notice_lock_);
    notice_ = std::move(text);
}

std::optional<std::string> BridgeState::notice() const {
    std::shared_lock lock(notice_lock_);
    return notice_;
}

LocalBridgeStatus BridgeState::status() const {
    // Holding all three locks at once gives one consistent picture; they are taken in the class's
    // lock order.
    std::lock_guard server_guard(server_lock_);
    std::shared_lock routes_guard(routes_lock_);
    std::shared_lock notice_guard(notice_lock_);
    LocalBridgeStatus status;
    status.running = server_ && !server_->finished();
    if (status.running) status.port = server_->port();
    status.route_count = routes_.size();
    status.notice = notice_;
    return status;
}

// ---- the restore ----------------------------------------------------------------------------

base::Status BridgeState::restore_once(const std::function<RestoreOutcome()>& restore) {
    std::lock_guard restored_guard(restored_lock_);
    if (restored_) return {};
    // The lock is held throughout, so `restore` must call neither restore_once() nor
    // is_restored().
    RestoreOutcome outcome = restore();
    // An outcome that is done but carries an error also sets the flag: this caller gets the error,
    // later ones get success. One that is not done lets the next call try again.
    if (outcome.done) restored_ = true;
    return std::move(outcome.status);
}

bool BridgeState::is_restored() const {
    // Waits while a restore is running, so the answer is the one after it ended.
    std::lock_guard restored_guard(restored_lock_);
    return restored_;
}

}  // namespace varnel::bridge
