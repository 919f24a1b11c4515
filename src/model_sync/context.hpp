#pragma once

// The part of the application state the model sync works on. The application holds what these
// refer to and hands them in; they outlive every call.

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "local_bridge/state.hpp"
#include "model_sync/status.hpp"
#include "relay/endpoints.hpp"

namespace varnel::util {
class HttpClient;
}

namespace varnel::model_sync {

struct ModelSyncContext {
    std::shared_ptr<const relay::Endpoints> endpoints;
    std::shared_ptr<util::HttpClient> client;
    bridge::BridgeState& bridge;
    // Serialises every change of client configuration; a cycle takes it only to re-check and write.
    std::mutex& config_operation_lock;
    // One cycle at a time.
    std::mutex& round_lock;
    std::shared_mutex& status_lock;
    ModelSyncStatus& status;
    // The only gateway a profile's key may be sent to: the relay's own, over HTTPS on 443. Tests
    // name their loopback relay instead.
    bridge::UpstreamRule gateway_rule;
};

}  // namespace varnel::model_sync
