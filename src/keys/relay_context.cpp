#include "keys/relay_context.hpp"

namespace varnel::keys {

RelayContext relay_context(const KeysContext& context) {
    RelayContext relay;
    relay.endpoints = *context.endpoints;
    relay.client = context.api_client;
    return relay;
}

relay::RelayRequest signed_relay_request(std::string method, std::string path,
                                         const std::string& access_token) {
    relay::RelayRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.bearer_token = access_token;
    return request;
}

bool is_success_status(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace varnel::keys
