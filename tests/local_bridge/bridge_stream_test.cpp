// Streamed answers end to end: the pumps, the client channel, keep-alive comments, the closing
// error event, and a client that goes away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"

namespace varnel::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Frame {
    std::string event;  // ":" for a comment
    json data;
};

std::vector<Frame> frames_of(const std::string& body) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find("\n\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated frame: " << body.substr(at);
            break;
        }
        std::string block = body.substr(at, end - at);
        at = end + 2;
        if (block.starts_with(":")) {
            frames.push_back({":", block});
            continue;
        }
        std::size_t newline = block.find('\n');
        EXPECT_TRUE(block.starts_with("event: ")) << block;
        EXPECT_EQ(block.substr(newline + 1, 6), "data: ") << block;
        frames.push_back(
            {block.substr(7, newline - 7), json::parse(block.substr(newline + 7), nullptr, false)});
    }
    return frames;
}

std::string names_of(const std::vector<Frame>& frames) {
    std::string names;
    for (const Frame& frame : frames) names += (names.empty() ? "" : " ") + frame.event;
    return names;
}

// The one error event must be the last frame.
std::string closing_error(const std::vector<Frame>& frames) {
    int errors = 0;
    for (const Frame& frame : frames) errors += frame.event == "error";
    if (errors != 1 || frames.back().event != "error")
        return "errors: " + std::to_string(errors) + " in " + names_of(frames);
    EXPECT_EQ(frames.back().data["type"], "error");
    EXPECT_EQ(frames.back().data["error"]["type"], "api_error");
    return frames.back().data["error"]["message"];
}

const std::string stream_request =
    R"({"model":"up","max_tokens":64,"stream":true,"thinking":{"type":"enabled","budget_tokens":1024},)"
    R"("tools":[{"name":"lookup","input_schema":{"type":"object"}}],"messages":[{"role":"user","content":"hi"}]})";

// Open connections from this process to `port` (the bridge's connections to the fake relay).
int connections_to(int port) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = std::stoi(entry.path().filename().string());
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            ++count;
        }
    }
    return count;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (condition()) return true;
    }
    return condition();
}

TEST(BridgeResponsesStream, ConvertsThinkingTextAndToolCalls) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    const json output =
        json::array({gateway::reasoning_item("rs_1", "opaque"), gateway::text_item("Hello world"),
                     gateway::tool_item("call_1", "lookup", R"({"q":"paris"})")});
    harness.relay.on("POST", "/v1/responses", gateway::responses_stream(gateway::responses_events(output)));
    auto answer = harness.post(route, "messages", stream_request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    std::vector<Frame> frames = frames_of(answer->body);
    std::string text, arguments;
    for (const Frame& frame : frames) {
        if (frame.event != "content_block_delta") continue;
        if (frame.data["delta"]["type"] == "text_delta") text += frame.data["delta"]["text"];
        if (frame.data["delta"]["type"] == "input_json_delta")
            arguments += frame.data["delta"]["partial_json"];
    }
    EXPECT_EQ(text, "Hello world");
    EXPECT_EQ(arguments, R"({"q":"paris"})");
    EXPECT_EQ(frames.front().event, "message_start");
    EXPECT_EQ(frames.front().data["message"]["model"], "up");
    EXPECT_EQ(frames[1].data["content_block"]["type"], "thinking");
    EXPECT_EQ(frames.back().event, "message_stop");
    EXPECT_EQ(frames[frames.size() - 2].data["delta"]["stop_reason"], "tool_use");
}

TEST(BridgeResponsesStream, ReadsEventsHoweverTheyAreCut) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    const auto events = gateway::responses_events(json::array({gateway::text_item("split across chunks")}));
    harness.relay.on("POST", "/v1/responses", gateway::responses_stream(events));
    const std::string whole = harness.post(route, "messages", stream_request)->body;

    // The same events with CRLF line ends, comments and event names, the data in two lines (with
    // and without a space after "data:"; joined by a line feed, so cut between JSON tokens), the
    // bytes cut every 7.
    std::string text;
    for (const json& event : events) {
        std::string data = event.dump();
        std::size_t comma = data.find(',');
        text += ": note\r\nevent: ignored\r\ndata:" + data.substr(0, comma + 1) +
                "\r\ndata: " + data.substr(comma + 1) + "\r\n\r\n";
    }
    std::vector<FakeChunk> chunks;
    for (std::size_t at = 0; at < text.size(); at += 7) chunks.push_back({text.substr(at, 7)});
    harness.relay.on("POST", "/v1/responses", FakeAnswer::event_stream(chunks));
    auto cut = harness.post(route, "messages", stream_request);
    ASSERT_TRUE(cut);
    // Frames match except for the random message id.
    std::vector<Frame> expected = frames_of(whole), actual = frames_of(cut->body);
    ASSERT_EQ(names_of(actual), names_of(expected));
    for (std::size_t i = 1; i < actual.size(); ++i) EXPECT_EQ(actual[i].data, expected[i].data);
}

// A delta too long for the hot-path reader goes through the full parser and arrives the same.
TEST(BridgeResponsesStream, ALongDeltaArrivesWhole) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    const std::string text = std::string(70'000, 'x') + "\n\u00e9 end";
    const auto events =
        gateway::responses_events(json::array({gateway::text_item(text)}), "response.completed", text.size());
    harness.relay.on("POST", "/v1/responses", gateway::responses_stream(events));
    auto answer = harness.post(route, "messages", stream_request);
    ASSERT_TRUE(answer);
    std::string received;
    for (const Frame& frame : frames_of(answer->body)) {
        if (frame.event == "content_block_delta") received += frame.data["delta"]["text"].get<std::string>();
    }
    EXPECT_EQ(received, text);
}

TEST(BridgeResponsesStream, TurnsAWholeJsonAnswerIntoAStream) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    harness.relay.on("POST", "/v1/responses",
                     gateway::responses_json(json::array({gateway::text_item("at once")})));
    auto answer = harness.post(route, "messages", stream_request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(names_of(frames_of(answer->body)),
              "message_start content_block_start content_block_delta content_block_stop message_delta "
              "message_stop");
}

TEST(BridgeResponsesStream, IncompleteAnswerEndsWithMaxTokens) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    harness.relay.on("POST", "/v1/responses",
                     gateway::responses_stream(gateway::responses_events(
                         json::array({gateway::text_item("cut sh")}), "response.incomplete")));
    auto frames = frames_of(harness.post(route, "messages", stream_request)->body);
    EXPECT_EQ(frames.back().event, "message_stop");
    EXPECT_EQ(frames[frames.size() - 2].data["delta"]["stop_reason"], "max_tokens");
}

TEST(BridgeResponsesStream, MalformedStreamsEndInOneErrorEvent) {
    BridgeHarness harness([](bridge::BridgeSettings& settings) { settings.upstream.idle = 2s; });
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    const auto events = gateway::responses_events(json::array({gateway::text_item("some text")}));
    const auto chunks = gateway::sse_chunks(events);
    const std::vector<FakeChunk> without_end(chunks.begin(), chunks.end() - 1);
    auto with = [&](std::vector<FakeChunk> head, std::vector<FakeChunk> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    FakeAnswer cut = FakeAnswer::event_stream(without_end);
    cut.cut_stream = true;

    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string message;
    };
    const Case cases[] = {
        {"ends before completion", FakeAnswer::event_stream(without_end), "上游流提前结束，未收到完成事件。"},
        {"done before completion", FakeAnswer::event_stream(with(without_end, {{"data: [DONE]\n\n"}})),
         "上游流未正常完成。"},
        {"data not JSON", FakeAnswer::event_stream(with(without_end, {{"data: {nope\n\n"}})),
         "上游流事件格式无效。"},
        {"data not UTF-8", FakeAnswer::event_stream(with(without_end, {{"data: \"\xff\"\n\n"}})),
         "上游事件不是 UTF-8。"},
        {"failed", gateway::responses_stream(gateway::responses_events(json::array(), "response.failed")),
         ""},
        {"connection cut", cut, "上游流连接中断；请核对调用记录后手动重试。"},
        {"relay goes silent", FakeAnswer::event_stream(with(without_end, {{"", 5s}})),
         "上游流连接中断；请核对调用记录后手动重试。"},
        {"event over 4 MiB", FakeAnswer::event_stream({{"data: " + std::string(4'194'305, 'x')}}),
         "上游事件超过本地限制。"},
    };
    for (const Case& c : cases) {
        harness.relay.on("POST", "/v1/responses", c.answer);
        auto answer = harness.post(route, "messages", stream_request, {}, 10s);
        ASSERT_TRUE(answer) << c.name;
        std::vector<Frame> frames = frames_of(answer->body);
        const std::string message = closing_error(frames);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.name;
        }
        EXPECT_EQ(names_of(frames).find("message_stop"), std::string::npos) << c.name;
    }
}

TEST(BridgeResponsesStream, SendsKeepAliveCommentsWhileTheRelayIsSilent) {
    BridgeHarness harness([](bridge::BridgeSettings& settings) { settings.keepalive_period = 100ms; });
    RouteAccess route = harness.add_route("openai_responses", {"up"});
    auto chunks = gateway::sse_chunks(gateway::responses_events(json::array({gateway::text_item("late")})));
    chunks.front().delay = 350ms;
    harness.relay.on("POST", "/v1/responses", FakeAnswer::event_stream(chunks));

    HttpProbe probe(harness.port);
    const auto start = Clock::now();
    probe.send(http_request("POST", route.path("messages"), harness.port, BridgeHarness::auth(route),
                            stream_request));
    ASSERT_TRUE(probe.read_head());
    std::string body;
    std::optional<Clock::duration> first_piece;
    while (auto chunk = probe.read_chunk()) {
        if (chunk->empty()) break;
        if (!first_piece) first_piece = Clock::now() - start;
        body += *chunk;
    }
    std::vector<Frame> frames = frames_of(body);
    std::size_t comments = 0;
    while (comments < frames.size() && frames[comments].event == ":") ++comments;
    // Nothing at once; comments at 100, 200, 300 ms (a slow machine may fold the last one).
    ASSERT_TRUE(first_piece);
    EXPECT_GE(*first_piece, 90ms);
    EXPECT_GE(comments, 2u);
    EXPECT_LE(comments, 4u);
    EXPECT_EQ(frames[0].data, ": keepalive");
    EXPECT_EQ(frames.back().event, "message_stop");
}

TEST(BridgePassthroughStream, PassesExactly64MiBAndStopsAfterThat) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("anthropic_messages", {"up"});
    const std::size_t limit = 67'108'864;
    std::vector<FakeChunk> chunks(64, FakeChunk{std::string(1 << 20, 'x')});
    harness.relay.on("POST", "/v1/messages", FakeAnswer::event_stream(chunks));
    auto whole = harness.post(route, "messages", R"({"model":"up","stream":true})", {}, 30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body.size(), limit);
    EXPECT_EQ(whole->body.find_first_not_of('x'), std::string::npos);

    // One byte more: the piece that crosses the limit is replaced by the error event.
    chunks.push_back({"y"});
    harness.relay.on("POST", "/v1/messages", FakeAnswer::event_stream(chunks));
    auto over = harness.post(route, "messages", R"({"model":"up","stream":true})", {}, 30s);
    ASSERT_TRUE(over);
    const std::size_t copied = over->body.find_first_not_of('x');
    ASSERT_NE(copied, std::string::npos);
    EXPECT_LE(copied, limit);
    EXPECT_EQ(closing_error(frames_of(over->body.substr(copied))), "上游流超过本地限制。");
}

TEST(BridgePassthroughStream, ACutRelayEndsInOneErrorEvent) {
    BridgeHarness harness;
    RouteAccess route = harness.add_route("anthropic_messages", {"up"});
    FakeAnswer cut = gateway::messages_stream("up", "partial");
    cut.chunks->resize(3);
    cut.cut_stream = true;
    harness.relay.on("POST", "/v1/messages", cut);
    auto answer = harness.post(route, "messages", R"({"model":"up","stream":true})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(closing_error(frames_of(answer->body)), "上游流连接中断；请核对调用记录后手动重试。");
}

TEST(BridgeStreamClients, AClientThatLeavesFreesItsPermitAndStopsTheRelayTransfer) {
    for (const std::string protocol : {"openai_responses", "anthropic_messages"}) {
        BridgeHarness harness;
        RouteAccess route = harness.add_route(protocol, {"up"});
        const std::string first =
            protocol == "anthropic_messages"
                ? gateway::messages_event_chunks("up", "x").front().data
                : gateway::sse_chunks({json{{"type", "response.created"}}}).front().data;
        const FakeAnswer stalled = FakeAnswer::event_stream({{first}, {"", 60s}});
        harness.relay.on("POST", "/v1/responses", stalled);
        harness.relay.on("POST", "/v1/messages", stalled);

        auto probe = std::make_unique<HttpProbe>(harness.port);
        probe->send(http_request("POST", route.path("messages"), harness.port, BridgeHarness::auth(route),
                                 stream_request));
        ASSERT_TRUE(probe->read_head());
        ASSERT_TRUE(probe->read_chunk());
        EXPECT_EQ(harness.server()->free_permits(), 3) << protocol;
        EXPECT_EQ(connections_to(harness.relay.port()), 1) << protocol;

        probe.reset();
        EXPECT_TRUE(eventually([&] { return harness.server()->free_permits() == 4; })) << protocol;
        EXPECT_TRUE(eventually([&] { return connections_to(harness.relay.port()) == 0; })) << protocol;
    }
}

}  // namespace
}  // namespace varnel::testing
