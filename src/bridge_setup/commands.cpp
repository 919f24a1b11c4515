#include "bridge_setup/commands.hpp"

#include "app/state.hpp"
#include "bridge_setup/connection_test.hpp"
#include "keys/model_commands.hpp"
#include "local_bridge/server.hpp"

namespace varnel::bridge_setup {
namespace {

using app::Invocation;
using app::Reply;

Reply get_local_bridge_status_command(const Invocation& call) {
    return Reply::resolve(bridge::get_local_bridge_status(call.state().bridge));
}

Reply test_agent_connection_command(const Invocation& call, keys::ManagedProfileReader profile_reader) {
    app::Arg<std::int64_t> key_id = call.args().integer("keyId");
    if (!key_id) return key_id.reply();
    app::Arg<std::string> client_id = call.args().text("clientId");
    if (!client_id) return client_id.reply();
    app::Arg<std::string> model = call.args().text("model");
    if (!model) return model.reply();
    base::Result<AgentConnectionTestResult> result = test_agent_connection(
        call.state(), keys::directory_inputs(call.state(), profile_reader), *key_id, *client_id, *model);
    if (!result) return Reply::reject(result.error());
    return Reply::resolve(write_agent_connection_test_result(*result));
}

}  // namespace

void register_bridge_commands(app::CommandRegistry& registry, keys::ManagedProfileReader profile_reader) {
    registry.add("get_local_bridge_status", app::Runs::task, get_local_bridge_status_command);
    registry.add("test_agent_connection", app::Runs::task, [profile_reader](const Invocation& call) {
        return test_agent_connection_command(call, profile_reader);
    });
}

}  // namespace varnel::bridge_setup
