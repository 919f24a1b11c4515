#pragma once

#include "support/fake_relay.hpp"
#include "support/relay_script/relay_world.hpp"
#include "support/relay_script/scenario.hpp"

namespace varnel::testing::relay_script {

// A relay that plays a scenario on loopback: the API ("/api/v1/"), the model gateway ("/v1/")
// and the update feed on one listener (where and how `listen` says), the test's controls
// ("/__fake/") on a plain listener of their own on 127.0.0.1. It keeps its state while it runs: a created key
// is listed, a deleted one is gone, a spent refresh token is refused.
class ScriptedRelay {
public:
    explicit ScriptedRelay(Scenario scenario, const FakeRelayOptions& listen = {});

    // The listener the program talks to, and the one the test drives.
    FakeRelay& relay() { return *relay_; }
    FakeRelay& control() { return control_; }
    RelayWorld& world() { return world_; }

private:
    RelayWorld world_;
    std::unique_ptr<FakeRelay> relay_;
    FakeRelay control_;
};

}  // namespace varnel::testing::relay_script
