#include "app/commands_core.hpp"

#include "app/endpoints.hpp"
#include "app/state.hpp"

namespace varnel::app {

void register_app_commands(CommandRegistry& registry) {
    registry.add("get_endpoints", Runs::now, [](const Invocation& call) {
        return Reply::resolve(get_endpoints(*call.state().endpoints));
    });
    registry.add("set_endpoints", Runs::now, [](const Invocation& call) {
        const std::function<Result<Endpoints>(const nlohmann::json&)> reader =
            [](const nlohmann::json& value) { return read_endpoints(util::JsonNode(value)); };
        auto endpoints = call.args().record<Endpoints>("endpoints", reader);
        if (!endpoints) {
            return endpoints.reply();
        }
        return reply_from(set_endpoints(std::move(endpoints).value()));
    });
}

}  // namespace varnel::app
