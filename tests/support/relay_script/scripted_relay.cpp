/*
 * Builds the world from the scenario, then puts the route groups on the program's listener and the
 * control routes on the test's.
 */
#include "support/relay_script/scripted_relay.hpp"

#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {

ScriptedRelay::ScriptedRelay(Scenario scenario, const FakeRelayOptions& listen)
    : world_(std::move(scenario)), relay_(std::make_unique<FakeRelay>(listen)) {
    install_account_routes(*relay_, world_);
    install_key_routes(*relay_, world_);
    install_purchase_routes(*relay_, world_);
    install_gateway_routes(*relay_, world_);
    install_site_routes(*relay_, world_);
    // Read back through world_, since `scenario` was moved from above.
    install_answers(*relay_, world_.scenario().answers);
    install_control_routes(control_, *relay_, world_);
}

}  // namespace varnel::testing::relay_script
