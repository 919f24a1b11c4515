/*
 * Moves parked preview routes into the registry and the running bridge, and takes them out again.
 * Activation only lists the routes it supersedes, in `replaced_ids`; they stay until
 * retire_replaced_routes gets that list. To undo an activation, revert_activated_routes takes its
 * `stored_ids`. A route lives in three places, the bridge's memory, the registry and its
 * credentials, and the helpers here keep these in step.
 */
#include "clients/route_activation.hpp"

#include <algorithm>
#include <set>

#include "local_bridge/autostart.hpp"
#include "local_bridge/credentials.hpp"
#include "local_bridge/links.hpp"
#include "local_bridge/registry.hpp"
#include "local_bridge/server.hpp"

namespace varnel::clients {
namespace {

// Routes leave the bridge before their credentials go, so none is left there with its credentials
// already deleted.
void drop_routes(bridge::BridgeState& bridge, const std::vector<std::string>& ids) {
    bridge.erase_routes(ids);
    for (const std::string& id : ids) bridge::delete_bridge_credentials(id);
}

// No registry at all counts as success, since there is nothing to remove; none is created.
base::Status remove_from_registry(const std::vector<std::string>& ids) {
    base::Result<std::optional<bridge::Registry>> registry = bridge::load_bridge_registry();
    if (!registry) return std::move(registry).error();
    if (!registry->has_value()) return {};
    bridge::remove_registry_route((*registry)->routes, ids);
    return bridge::save_bridge_registry(**registry);
}

}  // namespace

base::Result<RouteActivation> activate_pending_routes(bridge::BridgeState& bridge,
                                                      const std::vector<std::string>& preview_ids) {
    const bridge::RouteChange change = bridge.begin_route_change();
    std::vector<bridge::BridgeRoute> taken = bridge.take_pending_routes(preview_ids);
    RouteActivation activation;
    if (taken.empty()) return activation;
    std::set<std::string> clients;
    for (const bridge::BridgeRoute& route : taken) clients.insert(route.record.client_id);

    base::Result<std::uint16_t> port = bridge::start_local_bridge(bridge, std::nullopt);
    if (!port) return std::move(port).error();
    base::Result<std::optional<bridge::Registry>> loaded = bridge::load_bridge_registry();
    if (!loaded) return std::move(loaded).error();
    bridge::Registry registry;
    if (loaded->has_value()) {
        registry = std::move(**loaded);
    } else {
        registry.version = 1;
        registry.port = *port;
    }
    for (const bridge::RouteRecord& record : registry.routes) {
        if (clients.count(record.client_id) > 0) activation.replaced_ids.push_back(record.id);
    }
    // Counts what remains once the replaced routes are retired: 2 taken, 5 registered and 2
    // replaced give 5. The subtraction cannot wrap, as the replaced ids come from the registered
    // routes.
    if (taken.size() + registry.routes.size() - activation.replaced_ids.size() > max_registered_routes) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "本地链路备份数量已达到限制，请联系维护者清理失效配置。");
    }
    if (base::Status stored = bridge::store_bridge_links(taken, activation.stored_ids, registry, *port);
        !stored) {
        bridge::remove_bridge_autostart();
        for (const std::string& id : activation.stored_ids) bridge::delete_bridge_credentials(id);
        return stored.error();
    }
    // Comes last, so the bridge gets the new routes only after they were stored.
    bridge.put_routes(std::move(taken));
    return activation;
}

void retire_replaced_routes(bridge::BridgeState& bridge, const std::vector<std::string>& replaced_ids) {
    if (replaced_ids.empty()) return;
    const bridge::RouteChange change = bridge.begin_route_change();
    (void)remove_from_registry(replaced_ids);
    drop_routes(bridge, replaced_ids);
}

base::Status revert_activated_routes(bridge::BridgeState& bridge,
                                     const std::vector<std::string>& stored_ids) {
    const bridge::RouteChange change = bridge.begin_route_change();
    // A failure here returns before credentials or live routes are touched, so a route still
    // registered keeps both.
    if (base::Status removed = remove_from_registry(stored_ids); !removed) return removed;
    bridge::remove_bridge_autostart();
    drop_routes(bridge, stored_ids);
    return {};
}

// Works without a BridgeState, so no live routes are erased. Credentials are deleted even when the
// registry update fails, and that error is returned at the end.
base::Status forget_rolled_back_routes(const std::vector<std::string>& route_ids) {
    if (route_ids.empty()) return {};
    base::Status removed = remove_from_registry(route_ids);
    bridge::remove_bridge_autostart();
    for (const std::string& id : route_ids) bridge::delete_bridge_credentials(id);
    return removed;
}

}  // namespace varnel::clients
