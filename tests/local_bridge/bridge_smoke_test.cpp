#include <gtest/gtest.h>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"

namespace varnel::testing {
namespace {

TEST(BridgeSmoke, ModelsAndConversion) {
    BridgeHarness harness;
    auto route = harness.add_route("openai_responses", {"gpt-x"});
    auto models = http_exchange(harness.port, "GET", route.path("models"), BridgeHarness::auth(route));
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    EXPECT_EQ(models->body,
              R"({"data":[{"display_name":"gpt-x","id":"gpt-x","type":"model"}],"has_more":false})");

    harness.relay.on("POST", "/v1/responses", gateway::responses_json(nlohmann::json::array({gateway::text_item("hi")})));
    auto answer =
        harness.post(route, "messages",
                     R"({"model":"gpt-x","max_tokens":10,"messages":[{"role":"user","content":"hello"}]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    std::cout << answer->body << "\n";

    harness.relay.on(
        "POST", "/v1/responses",
        gateway::responses_stream(gateway::responses_events(nlohmann::json::array({gateway::text_item("hello there")}))));
    auto streamed = harness.post(
        route, "messages",
        R"({"model":"gpt-x","stream":true,"max_tokens":10,"messages":[{"role":"user","content":"hello"}]})");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    std::cout << streamed->body << "\n";
}

}  // namespace
}  // namespace varnel::testing
