#pragma once

#include <optional>

#include "support/fake_relay.hpp"
#include "support/relay_script/relay_world.hpp"
#include "support/relay_script/scenario.hpp"

namespace varnel::testing::relay_script {

// A relay that plays a scenario on loopback: the API ("/api/v1/"), the model gateway ("/v1/")
// and the site on one listener (TLS when given a certificate), the test's controls ("/__fake/")
// on a plain listener of their own. It keeps its state while it runs: a created key is listed,
// a deleted one is gone, a spent refresh token is refused.
class ScriptedRelay {
public:
    explicit ScriptedRelay(Scenario scenario, const std::optional<FakeRelayTls>& tls = std::nullopt);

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
