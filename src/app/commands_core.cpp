#include "app/commands_core.hpp"

#include "app/state.hpp"
#include "relay/endpoint_sources.hpp"
#include "relay/endpoints.hpp"

namespace varnel::app {

void register_app_commands(CommandRegistry& registry, const CommandContexts&) {
    registry.add("get_endpoints", Runs::now, [](const Invocation& call) {
        // The program never changes its own environment: the overrides read now are those of start-up.
        return Reply::resolve(relay::get_endpoints_with_sources(
            *call.state().endpoints, relay::endpoint_overrides_from_environment(), relay::endpoints_path()));
    });
    registry.add("set_endpoints", Runs::now, [](const Invocation& call) {
        const std::function<base::Result<relay::Endpoints>(const nlohmann::json&)> reader =
            [](const nlohmann::json& value) { return relay::read_endpoints(util::JsonNode(value)); };
        auto endpoints = call.args().record<relay::Endpoints>("endpoints", reader);
        if (!endpoints) {
            return endpoints.reply();
        }
        return reply_from(relay::set_endpoints(std::move(endpoints).value()));
    });
}

}  // namespace varnel::app
