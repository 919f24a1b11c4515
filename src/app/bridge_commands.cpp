#include "app/bridge_commands.hpp"

#include "app/contexts.hpp"
#include "bridge_setup/agent_connection.hpp"
#include "clients/managed_profile.hpp"
#include "keys/model_commands.hpp"
#include "local_bridge/server.hpp"

namespace varnel::app {
namespace {

Reply get_local_bridge_status_command(const Invocation& call) {
    return Reply::resolve(bridge::get_local_bridge_status(call.state().bridge));
}

Reply test_agent_connection_command(const Invocation& call) {
    Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    Arg<std::string> client_id = call.args().text("clientId");
    if (!client_id) return client_id.reply();
    Arg<std::string> model = call.args().text("model");
    if (!model) return model.reply();
    base::Result<bridge_setup::AgentConnectionTestResult> result = bridge_setup::test_agent_connection(
        bridge_setup_context(call.state()),
        keys::directory_inputs(keys_context(call.state()), clients::read_managed_profile_models), *key_id,
        *client_id, *model);
    if (!result) return Reply::reject(result.error());
    return Reply::resolve(bridge_setup::write_agent_connection_test_result(*result));
}

}  // namespace

void register_bridge_commands(CommandRegistry& registry, const CommandContexts&) {
    registry.add("get_local_bridge_status", Runs::task, get_local_bridge_status_command);
    registry.add("test_agent_connection", Runs::task, test_agent_connection_command);
}

}  // namespace varnel::app
