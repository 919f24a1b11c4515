#include "keys/relay_context.hpp"

#include "app/state.hpp"

namespace varnel::keys {

RelayContext relay_context(const app::AppState& state) {
    RelayContext context;
    context.endpoints = *state.endpoints;
    context.client = state.api_client;
    return context;
}

app::CommandError network_failure(std::string message, bool retryable) {
    app::CommandError error = app::new_command_error_formatted(app::error_code::network, std::move(message));
    error.retryable = retryable;
    return error;
}

}  // namespace varnel::keys
