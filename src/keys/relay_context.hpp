#pragma once

#include <memory>
#include <string>

#include "base/errors.hpp"
#include "keys/context.hpp"
#include "relay/api.hpp"
#include "relay/endpoints.hpp"
#include "util/http_client.hpp"

namespace varnel::keys {

// What a relay or gateway call of this subsystem works with: a copy of the endpoints and the
// shared client, taken from the context when the command starts.
struct RelayContext {
    relay::Endpoints endpoints;
    std::shared_ptr<util::HttpClient> client;
    // The scheme an API key may travel over to the gateway. Only tests against a loopback relay
    // lower it to "http".
    std::string gateway_scheme = "https";
};

RelayContext relay_context(const KeysContext& context);

// A relay call of `method` on `path` (relative to the API base) with the session's token.
relay::RelayRequest signed_relay_request(std::string method, std::string path,
                                         const std::string& access_token);

// The call sent through the relay request layer, its envelope's data read by `read`.
template <typename T>
base::Result<T> send_signed(const RelayContext& relay, relay::RelayRequest request,
                            base::Result<T> (*read)(const util::JsonNode&)) {
    return relay::send_relay_request_as(*relay.client, relay.endpoints.api_base, std::move(request), read);
}

// 200 to 299.
bool is_success_status(int status);

}  // namespace varnel::keys
