#pragma once

// The steps every relay call of this folder shares before its own reading rule: the address,
// one request, the transport and status failures, and the body as UTF-8 text.

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "relay/api.hpp"
#include "util/http_client.hpp"

namespace varnel::purchases {

// api_url() of the base and the call's path (its failure returned unchanged) with the query
// pairs appended; the bearer token and the JSON body (with "Content-Type" "application/json")
// when the call has them. A transport failure is network_error_from_transport(), a status outside
// 200 to 299 is http_status_error() of the body; otherwise the body with every invalid UTF-8
// sequence replaced by U+FFFD.
base::Result<std::string> fetch_relay_text(const util::HttpClient& client, std::string_view api_base,
                                           const relay::RelayRequest& call);

// "network_error" "network response could not be read", not retryable.
base::CommandError unreadable_reply();

// A call of `method` on `path` with the access token.
relay::RelayRequest signed_call(std::string method, std::string path, const std::string& access_token);

}  // namespace varnel::purchases
