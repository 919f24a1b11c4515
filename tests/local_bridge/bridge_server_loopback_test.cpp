// The bridge server under connections that never finish a request: idle ones and ones that send
// their head a byte a second. A server that gave each connection a thread would stop answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"
#include "support/held_connections.hpp"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::size_t idle_connections = 1000;
constexpr std::size_t slow_connections = 200;
// Both ends of every held connection live in this process.
constexpr std::size_t descriptors_needed = 2 * (idle_connections + slow_connections) + 200;

// Seven model-list requests on fresh connections: every one answered, half of them within 100 ms
// (a blocked server answers none).
void expect_prompt_answers(const BridgeHarness& harness, const RouteAccess& route) {
    std::vector<Clock::duration> waits;
    for (int i = 0; i < 7; ++i) {
        const auto start = Clock::now();
        auto models = http_exchange(harness.port, "GET", route.path("models"), BridgeHarness::auth(route),
                                    std::nullopt, 2s);
        ASSERT_TRUE(models) << "probe " << i << " was not answered";
        EXPECT_EQ(models->status, 200);
        waits.push_back(Clock::now() - start);
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[waits.size() / 2], 100ms);
}

TEST(BridgeServerLoad, AnswersWhileIdleAndSlowConnectionsAreHeld) {
    if (raise_descriptor_limit() < descriptors_needed) GTEST_SKIP() << "too few file descriptors allowed";
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    HeldConnections held(harness.port, idle_connections, slow_connections);
    ASSERT_EQ(held.idle_open(), idle_connections);
    ASSERT_EQ(held.slow_open(), slow_connections);
    std::this_thread::sleep_for(200ms);  // every one accepted and waiting for its head

    expect_prompt_answers(harness, route);

    // Four streams hold the permits; the fifth request is refused at once, and the model list
    // still answers.
    harness.relay.on("POST", "/v1/responses",
                     FakeAnswer::event_stream(
                         {{gateway::sse_chunks({json{{"type", "response.created"}}})[0].data}, {"", 60s}}));
    const std::string stream_body =
        R"({"model":"up","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
    std::vector<std::unique_ptr<HttpProbe>> streams;
    for (int i = 0; i < 4; ++i) {
        auto probe = std::make_unique<HttpProbe>(harness.port);
        probe->send(http_request("POST", route.path("messages"), harness.port, BridgeHarness::auth(route),
                                 stream_body));
        auto head = probe->read_head(2s);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        streams.push_back(std::move(probe));
    }
    const auto asked = Clock::now();
    auto refused = harness.post(route, "messages", stream_body, {}, 2s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_LT(Clock::now() - asked, 1s);
    expect_prompt_answers(harness, route);

    // The slow ones are closed once their head is overdue; the idle ones too.
    EXPECT_EQ(held.slow_closed_by_server(10s), slow_connections);
    EXPECT_EQ(held.idle_closed_by_server(5s), idle_connections);
    streams.clear();
}

TEST(BridgeServerLoad, TwoHostHeadersAreABadRequest) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    const std::string host = "127.0.0.1:" + std::to_string(harness.port);
    for (const std::string& second : {host, std::string("evil.example")}) {
        ProbeHeaders headers = BridgeHarness::auth(route);
        headers.emplace_back("Host", host);
        headers.emplace_back("Host", second);
        auto answer = http_exchange(harness.port, "GET", route.path("models"), headers);
        ASSERT_TRUE(answer) << second;
        EXPECT_EQ(answer->status, 400) << second;
    }
    auto single = http_exchange(harness.port, "GET", route.path("models"), BridgeHarness::auth(route));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->status, 200);
}

}  // namespace
}  // namespace varnel::testing
