#pragma once

#include <string>
#include <vector>

#include "keys/relay_context.hpp"
#include "relay/api.hpp"
#include "support/fake_relay.hpp"

namespace varnel::keys {

// A relay context whose API base and gateway are the fake relay, which is trusted and may be
// reached over plain http.
inline RelayContext fake_relay_context(const testing::FakeRelay& relay) {
    RelayContext context;
    context.endpoints.api_base = relay.url("/api/v1");
    context.endpoints.gateway_base = relay.url("/v1");
    context.endpoints.hosts = {"127.0.0.1"};
    context.client = relay::build_relay_http_client();
    context.gateway_scheme = "http";
    return context;
}

// An answer of the status whose body breaks off after its first piece.
inline varnel::testing::FakeAnswer cut_off_answer(int status) {
    varnel::testing::FakeAnswer answer = varnel::testing::FakeAnswer::text(status, "");
    answer.chunks = std::vector<varnel::testing::FakeChunk>{{R"({"message":"partial)"}};
    answer.cut_stream = true;
    return answer;
}

}  // namespace varnel::keys
