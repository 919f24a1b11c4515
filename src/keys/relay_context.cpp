#include "keys/relay_context.hpp"

#include "app/state.hpp"

namespace varnel::keys {

RelayContext relay_context(const app::AppState& state) {
    RelayContext context;
    context.endpoints = *state.endpoints;
    context.client = state.api_client;
    return context;
}

relay::RelayRequest signed_relay_request(std::string method, std::string path,
                                         const std::string& access_token) {
    relay::RelayRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.bearer_token = access_token;
    return request;
}

base::CommandError network_failure(std::string message, bool retryable) {
    base::CommandError error =
        base::new_command_error_formatted(base::ErrorCode::network, std::move(message));
    error.retryable = retryable;
    return error;
}

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace varnel::keys
