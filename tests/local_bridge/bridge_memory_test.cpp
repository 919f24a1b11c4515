// What a burst of bridge requests frees stays with the process while the burst lasts, and goes
// back once the server has been idle for a moment.

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"
#include "support/address_sanitizer.hpp"
#include "support/allocator_probe.hpp"
#include "support/eventually.hpp"

namespace varnel::testing {
namespace {

using nlohmann::json;

TEST(BridgeMemory, AStreamKeepsFreedMemoryUntilTheServerIsIdle) {
#if defined(VARNEL_UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    // The relay starts the answer and then says nothing: the stream holds its permit.
    harness.relay.on("POST", "/v1/responses",
                     FakeAnswer::event_stream(
                         {{gateway::sse_chunks({json{{"type", "response.created"}}})[0].data}, {"", 60s}}));
    auto stream = std::make_unique<HttpProbe>(harness.port);
    stream->send(http_request(
        "POST", route.path("messages"), harness.port, BridgeHarness::auth(route),
        R"({"model":"up","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})"));
    auto head = stream->read_head(2s);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
    EXPECT_FALSE(large_blocks_are_mapped());

    // The client leaves, the last permit comes back, and the release follows.
    stream.reset();
    EXPECT_TRUE(eventually(large_blocks_are_mapped));
}

}  // namespace
}  // namespace varnel::testing
