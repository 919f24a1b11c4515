/*
 * Feeds hand-written upstream event streams and whole JSON answers to the translator and compares
 * the frames a client would receive. A stream goes through on_chunk piece by piece until it
 * reports finished, and on_end is called only if it never did. Client stands in for the
 * connection: its sender records each message and can start refusing them, which is how a lost
 * client is simulated. Each test builds its own translator and Client, because both carry state
 * from one chunk to the next. Limits on events and on total input are checked at their exact byte.
 */
#include "local_bridge/stream_translator.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "local_bridge/frames.hpp"

namespace varnel::bridge {
namespace {

const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-route-key"};

// Expected errors are built with the same encoder the bridge uses, so these tests pin down the
// message text and its place in the sequence, not the layout of the frame.
std::string error_frame(const std::string& message) {
    return sse_error_event(message);
}

// Every message the translator sent, with the random message id replaced.
struct Client {
    std::vector<std::string> received;
    std::size_t accept = SIZE_MAX;  // messages accepted before the client goes away

    // The returned callable holds a pointer to this Client, so the Client must outlive it. A
    // refused message returns false and is not recorded, so received never grows beyond accept.
    FrameSender sender() {
        return [this](std::string_view message) {
            if (received.size() >= accept) return false;
            // Without a fixed id, two runs over the same stream could not be compared for
            // equality.
            received.push_back(
                std::regex_replace(std::string(message), std::regex("msg_[0-9a-f]{32}"), "msg_ID"));
            return true;
        };
    }
};

// Mixes the forms an event stream may take: CR LF and bare LF endings, a comment, an id field, and
// data with no space, one space or two after the colon. The second delta is one JSON object spread
// over two data lines, which parses only after the lines are joined. The text of the completed
// event equals both deltas put together.
const std::string upstream_stream =
    "event: response.created\r\n"
    "data: {\"type\":\"response.created\",\"response\":{}}\r\n"
    "\r\n"
    ": a comment\n"
    "id: 7\n"
    "data:{\"type\":\"response.output_text.delta\",\"output_index\":0,\"content_index\":0,\"delta\":\"中文\"}"
    "\n"
    "\n"
    "data: {\"type\":\"response.output_text.delta\",\n"
    "data:  \"output_index\":0,\"content_index\":0,\"delta\":\"✓ ok\"}\n"
    "\n"
    "data: "
    "{\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"output\":[{\"type\":"
    "\"message\","
    "\"content\":[{\"type\":\"output_text\",\"text\":\"中文✓ ok\"}]}]}}\n"
    "\n"
    "data: [DONE]\n"
    "\n";

// Runs one stream through a fresh translator in pieces of chunk_size bytes. chunk_size must not be
// zero, or the loop would never advance.
std::vector<std::string> translate_in_chunks(const std::string& stream, std::size_t chunk_size,
                                             bool* finished) {
    ResponsesStreamTranslator translator("claude-sonnet", context);
    Client client;
    *finished = false;
    // The last piece may be shorter, since substr stops at the end of the stream. The loop also
    // ends on finished, so no chunk follows completion.
    for (std::size_t at = 0; at < stream.size() && !*finished; at += chunk_size) {
        *finished = translator.on_chunk(std::string_view(stream).substr(at, chunk_size), client.sender()) ==
                    StreamProgress::finished;
    }
    if (!*finished) translator.on_end(client.sender());
    return client.received;
}

TEST(ResponsesStreamTranslator, ChunkingDoesNotChangeTheResult) {
    bool finished = false;
    const std::vector<std::string> whole =
        translate_in_chunks(upstream_stream, upstream_stream.size(), &finished);
    EXPECT_TRUE(finished);
    // The two deltas sit at indexes 2 and 3 and message_stop at 6. ASSERT is used because the
    // lines below index into the vector.
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[2], content_block_delta_frame(0, DeltaKind::text, "中文"));
    EXPECT_EQ(whole[3], content_block_delta_frame(0, DeltaKind::text, "✓ ok"));
    EXPECT_EQ(whole.back(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");

    // An event per byte splits every UTF-8 character and every CR LF pair.
    for (const std::size_t size : {1, 2, 3, 5, 7, 64}) {
        EXPECT_EQ(translate_in_chunks(upstream_stream, size, &finished), whole) << size;
        EXPECT_TRUE(finished);
    }
}

TEST(ResponsesStreamTranslator, StopsReadingAfterCompletion) {
    // Nothing after the completed event is looked at, not even garbage.
    const std::string stream =
        upstream_stream.substr(0, upstream_stream.find("data: [DONE]")) + "data: nonsense\n\n";
    bool finished = false;
    // The whole stream is one chunk, so the bad event arrives in the same call as the completed
    // one. Had it been parsed, an error frame would be last instead of message_stop.
    const auto sent = translate_in_chunks(stream, stream.size(), &finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(sent.back(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
}

TEST(ResponsesStreamTranslator, StreamFailures) {
    // Has neither output_index nor content_index, and is still translated into three frames.
    const std::string delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n";
    const struct {
        std::string stream;
        // Frames sent before the failure: 3 when the good delta got through, 0 when nothing did.
        // The error frame itself comes on top, so the first row expects 4 messages.
        std::size_t frames_before_error;
        const char* message;
    } cases[] = {
        {delta, 3, "上游流提前结束，未收到完成事件。"},
        {"", 0, "上游流提前结束，未收到完成事件。"},
        {delta + "data: [DONE]\n\n", 3, "上游流未正常完成。"},
        {delta + "data: {not json}\n\n", 3, "上游流事件格式无效。"},
        {delta + "data: {\"type\":\"response.failed\"}\n\n", 3,
         "上游生成失败，请检查模型、额度或网络后手动重试。"},
        // The chunk is cut whole first: its good event is dropped with the bad one.
        {delta + "data: \xff\xfe\n\n", 0, "上游事件不是 UTF-8。"},
        {delta + "data: \xe4\xb8\n\n", 0, "上游事件不是 UTF-8。"},
    };
    for (const auto& c : cases) {
        ResponsesStreamTranslator translator("claude-sonnet", context);
        Client client;
        // A stream that on_chunk already finished must not be ended again, while one left at more
        // gets its error from on_end at the latest.
        if (translator.on_chunk(c.stream, client.sender()) == StreamProgress::more)
            translator.on_end(client.sender());
        // ASSERT leaves the test on a wrong count, so back() below is never called on an empty
        // vector.
        ASSERT_EQ(client.received.size(), c.frames_before_error + 1) << c.stream;
        EXPECT_EQ(client.received.back(), error_frame(c.message)) << c.stream;
    }

    ResponsesStreamTranslator translator("claude-sonnet", context);
    Client client;
    EXPECT_EQ(translator.on_chunk(delta, client.sender()), StreamProgress::more);
    // A broken connection has a message of its own, different from that of a stream that merely
    // ends early.
    translator.on_read_error(client.sender());
    EXPECT_EQ(client.received.back(), error_frame("上游流连接中断；请核对调用记录后手动重试。"));
    const std::size_t sent = client.received.size();
    translator.on_end(client.sender());
    EXPECT_EQ(client.received.size(), sent) << "nothing follows an error frame";
}

TEST(ResponsesStreamTranslator, EventAndLineLimits) {
    const std::size_t limit = max_sse_event_bytes;
    struct Case {
        std::string stream;
        bool refused;
    };
    // The third row totals exactly the limit: 6 bytes of prefix, limit - 7 of data and the line
    // feed. In the last row each line is only about 2 MiB, but the two joined with a line feed
    // exceed 4 MiB, so the limit covers the event's collected data as well as a single line.
    const Case cases[] = {
        {std::string(limit, 'x'), false},     // a pending line of exactly 4 MiB
        {std::string(limit + 1, 'x'), true},  // one byte more
        {"data: " + std::string(limit - 7, 'x') + "\n", false},
        {"data: " + std::string(limit, 'x') + "\n", true},  // the data with its line feed exceeds 4 MiB
        {"data: " + std::string(limit / 2, 'x') + "\ndata: " + std::string(limit / 2, 'x') + "\n", true},
    };
    for (const auto& c : cases) {
        ResponsesStreamTranslator translator("m", context);
        Client client;
        // Fed in pieces, so the pending line grows across chunks.
        StreamProgress progress = StreamProgress::more;
        // 4 MiB is 64 pieces of 65536 bytes, so the second row is refused only at its 65th piece,
        // which holds a single byte.
        for (std::size_t at = 0; at < c.stream.size() && progress == StreamProgress::more; at += 65536) {
            progress = translator.on_chunk(std::string_view(c.stream).substr(at, 65536), client.sender());
        }
        EXPECT_EQ(progress == StreamProgress::finished, c.refused) << c.stream.size();
        if (c.refused) {
            // Comparing the whole vector shows that the error is the only message, with no
            // message_start before it.
            EXPECT_EQ(client.received, std::vector<std::string>{error_frame("上游事件超过本地限制。")});
        }
    }
}

TEST(ResponsesStreamTranslator, TotalInputLimit) {
    ResponsesStreamTranslator translator("m", context);
    Client client;
    // A line starting with a colon is a comment in an event stream. With its line feed it is 1024
    // bytes, and as each line is complete, only the total grows and not a pending line or event.
    const std::string comments = std::string(1023, ':') + "\n";
    std::string chunk;
    for (int i = 0; i < 1024; ++i) chunk += comments;  // 1 MiB of comment lines
    // Exactly 64 MiB is accepted; the single byte sent afterwards crosses the limit.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(translator.on_chunk(chunk, client.sender()), StreamProgress::more);
    EXPECT_TRUE(client.received.empty());
    EXPECT_EQ(translator.on_chunk("\n", client.sender()), StreamProgress::finished);
    EXPECT_EQ(client.received, std::vector<std::string>{error_frame("上游流超过本地限制。")});
}

TEST(ResponsesStreamTranslator, ClientGoneEndsSilently) {
    ResponsesStreamTranslator translator("claude-sonnet", context);
    Client client;
    // The two opening frames are accepted and the first delta, the third message, is refused. That
    // refusal alone must make on_chunk return finished.
    client.accept = 2;
    const std::string deltas =
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n"
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"b\"}\n\n";
    EXPECT_EQ(translator.on_chunk(deltas, client.sender()), StreamProgress::finished);
    EXPECT_EQ(client.received.size(), 2u);
}

// A complete JSON body yields the same kind of frame sequence as a stream. The function call's
// arguments string is passed on as one input_json delta, and the stop reason becomes tool_use
// although the upstream status is completed.
TEST(ResponsesStreamTranslator, JsonAnswers) {
    const std::string body =
        R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f",
        "arguments":"{\"a\":1}"}],"usage":{"input_tokens":5,"output_tokens":2}})";
    const auto frames = json_answer_frames(&body, "claude-sonnet", context);
    ASSERT_EQ(frames.size(), 6u);
    // rfind from position 0 is a prefix test. The frame is not compared whole because these frames
    // bypass Client, which would have replaced the random id.
    EXPECT_EQ(frames[0].rfind("event: message_start\n", 0), 0u);
    EXPECT_EQ(frames[1], tool_use_block_start_frame(0, "c", "f"));
    EXPECT_EQ(frames[2], content_block_delta_frame(0, DeltaKind::input_json, "{\"a\":1}"));
    EXPECT_EQ(frames[3], content_block_stop_frame(0));
    EXPECT_NE(frames[4].find("\"stop_reason\":\"tool_use\""), std::string::npos);
    EXPECT_EQ(frames[5], "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");

    const std::string not_json = "<html>";
    EXPECT_EQ(json_answer_frames(&not_json, "m", context),
              std::vector<std::string>{error_frame("上游没有返回有效 JSON。")});
    // A null body pointer is answered like a body that is not JSON.
    EXPECT_EQ(json_answer_frames(nullptr, "m", context),
              std::vector<std::string>{error_frame("上游没有返回有效 JSON。")});
    const std::string failed = R"({"status":"failed","output":[]})";
    EXPECT_EQ(json_answer_frames(&failed, "m", context),
              std::vector<std::string>{error_frame("上游生成未完成，请检查模型、额度或网络后手动重试。")});
}

// The match is case-sensitive and not tied to the start of the value, so parameters after it or a
// tab-separated word before it do not matter. Non-ASCII bytes directly after the type, or a
// missing header, give false.
TEST(ResponsesStreamTranslator, JsonContentTypeDecision) {
    EXPECT_TRUE(is_json_content_type("application/json"));
    EXPECT_TRUE(is_json_content_type("application/json; charset=utf-8"));
    EXPECT_TRUE(is_json_content_type("x\tapplication/json"));
    EXPECT_FALSE(is_json_content_type("Application/JSON"));
    EXPECT_FALSE(is_json_content_type("text/event-stream"));
    EXPECT_FALSE(is_json_content_type("application/json\xc3\xa9"));
    EXPECT_FALSE(is_json_content_type(std::nullopt));
}

}  // namespace
}  // namespace varnel::bridge
