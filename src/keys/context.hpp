#pragma once

// The part of the application state the key subsystem works on. The application holds what
// they refer to and hands them in as references; they outlive every call.

#include <memory>

#include "auth/context.hpp"
#include "local_bridge/state.hpp"

namespace varnel::util {
class HttpClient;
}

namespace varnel::relay {
struct Endpoints;
}

namespace varnel::keys {

struct KeysContext {
    // Never change; read without a lock.
    std::shared_ptr<const relay::Endpoints> endpoints;
    std::shared_ptr<util::HttpClient> api_client;
    // The signed-in session, whose token every key call carries.
    auth::SessionSlot session;
    // Read for the bridge's status in the model directory.
    const bridge::BridgeState& bridge;
};

}  // namespace varnel::keys
