#pragma once

// Putting the loopback routes that previews prepared into service when their files are applied.
// The routes they replace (earlier routes of the same client) stay registered and answering
// until the client's files are written, so a failed write never leaves a client pointing at a
// route that is gone.

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "local_bridge/state.hpp"

namespace varnel::clients {

inline constexpr std::size_t max_registered_routes = 128;

struct RouteActivation {
    std::vector<std::string> stored_ids;    // the new routes, registered and in the table
    std::vector<std::string> replaced_ids;  // earlier routes of the same clients, still in service
};

// Takes the parked routes of the previews, starts the server and registers them beside the
// routes they will replace. Nothing parked: an empty activation.
base::Result<RouteActivation> activate_pending_routes(bridge::BridgeState& bridge,
                                                      const std::vector<std::string>& preview_ids);

// After the files were written: the replaced routes leave the registry, the table and the
// secret store. Failures are ignored (an unused route only lingers).
void retire_replaced_routes(bridge::BridgeState& bridge, const std::vector<std::string>& replaced_ids);

// After a failed write: the new routes leave the registry, the table and the secret store; the
// replaced routes were never touched. The error is the registry's when it could not be saved.
base::Status revert_activated_routes(bridge::BridgeState& bridge, const std::vector<std::string>& stored_ids);

// At start, before any route is served: the routes of an apply that the start-up recovery rolled
// back leave the registry and the secret store (token and upstream key).
base::Status forget_rolled_back_routes(const std::vector<std::string>& route_ids);

}  // namespace varnel::clients
