// What the bridge sends to the relay and what it makes of the answers: pass-through with its
// rewrites and single retry, conversion to and from Responses, and the relay's failures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"

namespace varnel::testing {
namespace {

using nlohmann::json;

std::string error_of(const std::optional<ProbeAnswer>& answer) {
    if (!answer) return "no answer";
    json body = json::parse(answer->body, nullptr, false);
    if (!body.is_object() || !body.contains("error"))
        return std::to_string(answer->status) + " " + answer->body;
    return std::to_string(answer->status) + " " + body["error"]["type"].get<std::string>() + " " +
           body["error"]["message"].get<std::string>();
}

const std::string messages_refused =
    "Corvane Messages 返回错误。请检查所选模型、Key、余额及分组权限；未修改分组。";
const std::string responses_refused =
    "Corvane Responses 返回错误。请检查所选模型、Key、余额及上游协议；未修改分组，也未自动重试。";

class PassthroughTest : public ::testing::Test {
protected:
    PassthroughTest() {
        route = harness.add_route("anthropic_messages", {"up-model"}, [this](bridge::BridgeRoute& r) {
            r.record.model_max_output_tokens["up-model"] = 64'000;
            r.record.supports_thinking = true;
            key = r.upstream_key;
        });
    }
    BridgeHarness harness;
    RouteAccess route;
    std::string key;
};

TEST_F(PassthroughTest, RewritesTheBodyAndForwardsOnlyTheAnthropicHeaders) {
    harness.relay.on(
        "POST", "/v1/messages",
        FakeAnswer::text(200, R"({ "type" : "message", "id":"m", "content":[] })", "application/json"));
    auto answer =
        harness.post(route, "messages",
                     R"({"model":"claude-sonnet-4","max_tokens":100000,"thinking":{"type":"adaptive"},)"
                     R"("messages":[{"role":"user","content":"hi"}]})",
                     {{"anthropic-version", "2023-06-01"},
                      {"anthropic-beta", "a,b"},
                      {"x-api-key", "not-forwarded"},
                      {"x-extra", "not-forwarded"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"content":[],"id":"m","type":"message"})");  // compact, keys sorted

    auto sent = harness.relay.requests_to("POST", "/v1/messages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), json::parse(R"({"model":"up-model","max_tokens":64000,)"
                                          R"("thinking":{"type":"enabled","budget_tokens":2048},)"
                                          R"("messages":[{"role":"user","content":"hi"}]})"));
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + key);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent[0].header("anthropic-beta"), "a,b");
    EXPECT_FALSE(sent[0].header("x-api-key"));
    EXPECT_FALSE(sent[0].header("x-extra"));
}

TEST_F(PassthroughTest, RetriesOnceAfterA400) {
    const std::string request =
        R"({"model":"up-model","max_tokens":100000,"output_config":{"effort":"high"},)"
        R"("messages":[{"role":"user","content":"hi"}]})";
    // 400, then success: the retry's answer.
    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(400, {{"message", "too many tokens"}}));
    harness.relay.enqueue("POST", "/v1/messages", gateway::messages_json("up-model", "retried"));
    auto answer = harness.post(route, "messages", request, {{"anthropic-version", "2023-06-01"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(json::parse(answer->body)["content"][0]["text"], "retried");
    auto sent = harness.relay.requests_to("POST", "/v1/messages");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].json(),
              json::parse(
                  R"({"model":"up-model","max_tokens":16384,"messages":[{"role":"user","content":"hi"}]})"));
    EXPECT_FALSE(sent[1].header("anthropic-version"));
    EXPECT_EQ(sent[1].header("authorization"), "Bearer " + key);

    // 400, then 500: the first failure is reported.
    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(400, {{"message", "x"}}));
    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(500, {{"message", "y"}}));
    EXPECT_EQ(error_of(harness.post(route, "messages", request)),
              "400 invalid_request_error " + messages_refused);

    // The token count is passed through as well, with the same retry.
    harness.relay.enqueue("POST", "/v1/messages/count_tokens", FakeAnswer::json(400, {{"message", "x"}}));
    harness.relay.enqueue("POST", "/v1/messages/count_tokens", FakeAnswer::json(200, {{"input_tokens", 42}}));
    auto counted = harness.post(route, "messages/count_tokens", request);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->body, R"({"input_tokens":42})");
    EXPECT_EQ(harness.relay.requests_to("POST", "/v1/messages/count_tokens").size(), 2u);
}

TEST_F(PassthroughTest, MapsRelayFailures) {
    const std::string request = R"({"model":"up-model","messages":[]})";
    struct Case {
        FakeAnswer answer;
        std::string expected;
    };
    const Case cases[] = {
        {FakeAnswer::json(401, {{"message", "secret detail"}}),
         "401 authentication_error " + messages_refused},
        {FakeAnswer::json(429, {{"message", "slow down"}}), "429 rate_limit_error " + messages_refused},
        {FakeAnswer::json(529, {{"message", "overloaded"}}), "529 api_error " + messages_refused},
        {FakeAnswer::text(302, "", "text/plain").with_header("Location", "https://elsewhere.example/"),
         "502 api_error " + messages_refused},
        {FakeAnswer::text(200, "not json", "text/plain"), "502 api_error 上游没有返回有效的 Messages JSON。"},
        {FakeAnswer::dropped(), "502 api_error 无法连接 Corvane Messages；请检查网络和所选模型。"},
    };
    for (const Case& c : cases) {
        harness.relay.on("POST", "/v1/messages", c.answer);
        EXPECT_EQ(error_of(harness.post(route, "messages", request)), c.expected);
    }
}

TEST_F(PassthroughTest, CopiesAStreamUnchanged) {
    harness.relay.on("POST", "/v1/messages", gateway::messages_stream("up-model", "streamed text"));
    auto answer = harness.post(route, "messages", R"({"model":"up-model","stream":true,"messages":[]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::string expected;
    for (const FakeChunk& chunk : gateway::messages_event_chunks("up-model", "streamed text"))
        expected += chunk.data;
    EXPECT_EQ(answer->body, expected);
}

// A streamed request's head leaves from within the relay transfer once its success is known: a
// refused first answer sends none, the retry's stream exactly one, and a streamed request that
// fails altogether gets the plain error answer.
TEST_F(PassthroughTest, AStreamHeadIsWrittenOnlyForTheAnswerThatSucceeds) {
    const std::string request = R"({"model":"up-model","stream":true,"messages":[]})";
    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(400, {{"message", "too many tokens"}}));
    harness.relay.enqueue("POST", "/v1/messages", gateway::messages_stream("up-model", "retried"));
    auto answer = harness.post(route, "messages", request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("content-type"), "text/event-stream; charset=utf-8");
    std::string expected;
    for (const FakeChunk& chunk : gateway::messages_event_chunks("up-model", "retried"))
        expected += chunk.data;
    EXPECT_EQ(answer->body, expected);
    EXPECT_EQ(answer->body.find("HTTP/1.1"), std::string::npos);

    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(400, {{"message", "x"}}));
    harness.relay.enqueue("POST", "/v1/messages", FakeAnswer::json(500, {{"message", "y"}}));
    EXPECT_EQ(error_of(harness.post(route, "messages", request)),
              "400 invalid_request_error " + messages_refused);
    harness.relay.on("POST", "/v1/messages", FakeAnswer::json(503, {{"message", "busy"}}));
    EXPECT_EQ(error_of(harness.post(route, "messages", request)), "503 api_error " + messages_refused);
}

TEST(PassthroughUnreachable, AnswersBadGateway) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("anthropic_messages", {"up"}, [](bridge::BridgeRoute& r) {
        r.record.upstream_base = "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/v1";
    });
    EXPECT_EQ(error_of(harness.post(route, "messages", R"({"model":"up"})")),
              "502 api_error 无法连接 Corvane Messages；请检查网络和所选模型。");
}

class ConversionTest : public ::testing::Test {
protected:
    ConversionTest() {
        route = harness.add_route("openai_responses", {"gpt-up"},
                                  [this](bridge::BridgeRoute& r) { key = r.upstream_key; });
    }
    BridgeHarness harness;
    RouteAccess route;
    std::string key;
    const std::string request = R"({"model":"claude-sonnet-4-5","max_tokens":50,)"
                                R"("messages":[{"role":"user","content":"hello"}]})";
};

TEST_F(ConversionTest, SendsResponsesAndAnswersMessages) {
    harness.relay.on(
        "POST", "/v1/responses",
        gateway::responses_json(json::array(
            {gateway::text_item("Bonjour"), gateway::tool_item("call_1", "lookup", R"({"q":"x"})")})));
    auto answer = harness.post(route, "messages", request, {{"anthropic-version", "2023-06-01"}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    json message = json::parse(answer->body);
    EXPECT_EQ(message["type"], "message");
    EXPECT_EQ(message["model"], "claude-sonnet-4-5");  // the name the client asked for
    EXPECT_EQ(message["stop_reason"], "tool_use");
    EXPECT_EQ(message["content"][0], (json{{"type", "text"}, {"text", "Bonjour"}}));
    EXPECT_EQ(message["content"][1]["input"], (json{{"q", "x"}}));

    auto sent = harness.relay.requests_to("POST", "/v1/responses");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["model"], "gpt-up");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + key);
    EXPECT_FALSE(sent[0].header("anthropic-version"));
}

TEST_F(ConversionTest, MapsRelayFailuresWithoutRetrying) {
    struct Case {
        FakeAnswer answer;
        std::string expected;
    };
    const Case cases[] = {
        {FakeAnswer::json(400, {{"message", "bad"}}), "400 invalid_request_error " + responses_refused},
        {FakeAnswer::json(401, {{"message", "bad key"}}), "401 authentication_error " + responses_refused},
        {FakeAnswer::text(307, "", "text/plain"), "502 api_error " + responses_refused},
        {FakeAnswer::text(200, "<html>", "text/html"), "502 api_error 上游没有返回有效的 Responses JSON。"},
        {gateway::responses_json(json::array({gateway::reasoning_item("rs", "state")})),
         "502 api_error 上游没有返回可用内容。"},
        {FakeAnswer::dropped(), "502 api_error 无法连接 Corvane Responses；请检查网络和上游协议。"},
    };
    for (const Case& c : cases) {
        harness.relay.clear_requests();
        harness.relay.on("POST", "/v1/responses", c.answer);
        EXPECT_EQ(error_of(harness.post(route, "messages", request)), c.expected);
        // No retry after an answer. (A kept-alive connection that dies before any answer is
        // tried again on a new one by the HTTP client, as HTTP clients do.)
        if (!c.answer.drop_connection) {
            EXPECT_EQ(harness.relay.request_count(), 1u);
        }
    }
}

TEST_F(ConversionTest, RefusesARequestTheConverterCannotCarry) {
    auto answer = harness.post(route, "messages", R"({"model":"gpt-up","messages":[]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(harness.relay.request_count(), 0u);
}

TEST(UpstreamLimits, AnswersLargerThan32MiBAreRefused) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("anthropic_messages", {"up"});
    std::string big = R"({"pad":")" + std::string(33'554'432, 'x') + R"("})";
    harness.relay.on("POST", "/v1/messages", FakeAnswer::text(200, big, "application/json"));
    EXPECT_EQ(error_of(harness.post(route, "messages", R"({"model":"up"})", {}, 20s)),
              "502 api_error 上游响应超时、中断或超过本地限制。");
}

TEST(UpstreamLimits, AnIdleRelayTimesOut) {
    BridgeHarness harness([](bridge::BridgeSettings& settings) { settings.upstream.idle = 300ms; });
    RouteAccess route = harness.add_route("anthropic_messages", {"up"});
    // No status line in time: no answer at all.
    harness.relay.on("POST", "/v1/messages", gateway::messages_json("up", "late").after(2s));
    EXPECT_EQ(error_of(harness.post(route, "messages", R"({"model":"up"})")),
              "502 api_error 无法连接 Corvane Messages；请检查网络和所选模型。");
    // A body that stops half way.
    harness.relay.on("POST", "/v1/messages", FakeAnswer::event_stream({{R"({"type":)"}, {"", 2s}}));
    EXPECT_EQ(error_of(harness.post(route, "messages", R"({"model":"up"})")),
              "502 api_error 上游响应超时、中断或超过本地限制。");
}

}  // namespace
}  // namespace varnel::testing
