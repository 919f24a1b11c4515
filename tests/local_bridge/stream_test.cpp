/*
 * Checks the conversion of an upstream Responses event stream into the message frames a client
 * reads as server-sent events. Events go one by one through StreamConverter, which keeps the open
 * blocks between calls and returns finished frames or an error. feed drives a converter, checks
 * the form of the frames and shortens each to one line, and small builders make the expected lines
 * in the same form. Order matters: blocks are numbered as they are created, the final response
 * closes what is still open, and later events fail. The last test compares the hand-written frames
 * with the general JSON writer.
 */
#include "local_bridge/stream.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "local_bridge/frames.hpp"

namespace varnel::bridge {
namespace {

using nlohmann::json;

// The converter signs with this context and feed verifies with it; if the two differed, the
// signature checks in feed would fail.
const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-route-key"};

struct Frame {
    std::string name;
    json data;
};

// Takes a frame apart by fixed widths: 7 characters before the name, 6 before the data and two
// newlines at the end. The data therefore starts at newline + 7 and is size - newline - 9 long.
// With name a and data 1 the newline is at 8 and the size is 18, which leaves one character.
Frame split_frame(const std::string& text) {
    const std::size_t newline = text.find('\n');
    EXPECT_EQ(text.rfind("event: ", 0), 0u) << text;
    EXPECT_EQ(text.substr(newline + 1, 6), "data: ") << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
    const std::string data = text.substr(newline + 7, text.size() - newline - 9);
    const json parsed = json::parse(data);
    // Writing the parsed value again gives the same text only if the frame had no extra spaces and
    // its keys were in byte order, the order nlohmann::json keeps.
    EXPECT_EQ(parsed.dump(), data) << "frames are compact with sorted keys";
    return Frame{text.substr(7, newline - 7), parsed};
}

// Feeds events until the first failure; frames are summarised as "name data" (signatures and the
// message id replaced by placeholders once checked).
struct FedEvents {
    // Holds what the events before the failing one produced; the failing event returns an error in
    // place of frames.
    std::vector<std::string> frames;
    std::string failure;
};

// The converter comes by reference, so a test can call this again and go on with the blocks left
// open by the first call.
FedEvents feed(StreamConverter& converter, const std::vector<std::string>& events) {
    FedEvents run;
    for (const auto& event : events) {
        auto result = converter.convert_responses_event(json::parse(event));
        if (!result) {
            run.failure = result.error().message;
            return run;
        }
        for (const auto& text : result.value()) {
            Frame frame = split_frame(text);
            if (frame.name == "message_start") {
                // The id is made by the converter and cannot be written into an expected line, so
                // its form is checked here instead.
                EXPECT_TRUE(std::regex_match(frame.data["message"]["id"].get<std::string>(),
                                             std::regex("msg_[0-9a-f]{32}")));
                frame.data["message"]["id"] = "msg_ID";
            }
            if (frame.data.contains("delta") && frame.data["delta"].contains("signature")) {
                // The delta has the signature key that verify_thinking_signature reads, so it can
                // be passed in place of a whole thinking block.
                EXPECT_TRUE(verify_thinking_signature(frame.data["delta"], &context));
                frame.data["delta"]["signature"] = "SIG";
            }
            run.frames.push_back(frame.name + " " + frame.data.dump());
        }
    }
    return run;
}

// Each call gets a new converter, so block numbers start at 0 and the first frame is
// message_start.
FedEvents feed(const std::vector<std::string>& events) {
    StreamConverter converter("claude-sonnet", context);
    return feed(converter, events);
}

// The token counts are 0 because usage is not known before the final response; the real counts
// follow in message_delta.
const std::string message_start =
    R"(message_start {"message":{"content":[],"id":"msg_ID","model":"claude-sonnet","role":"assistant",)"
    R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
    R"("type":"message_start"})";

// The builders write their keys in byte order, content_block or delta, then index, then type,
// because the lines are compared as text with what dump gives.
std::string text_start(int index) {
    return R"(content_block_start {"content_block":{"text":"","type":"text"},"index":)" +
           std::to_string(index) + R"(,"type":"content_block_start"})";
}
std::string thinking_start(int index) {
    return R"(content_block_start {"content_block":{"thinking":"","type":"thinking"},"index":)" +
           std::to_string(index) + R"(,"type":"content_block_start"})";
}
// id and name go in without escaping, so they must not hold quotes, backslashes or control
// characters.
std::string tool_start(int index, const std::string& id, const std::string& name) {
    return R"(content_block_start {"content_block":{"id":")" + id + R"(","input":{},"name":")" + name +
           R"(","type":"tool_use"},"index":)" + std::to_string(index) + R"(,"type":"content_block_start"})";
}
std::string text_delta(int index, const std::string& text) {
    return R"(content_block_delta {"delta":{"text":)" + json(text).dump() +
           R"(,"type":"text_delta"},"index":)" + std::to_string(index) + R"(,"type":"content_block_delta"})";
}
// Tool arguments are JSON carried inside a JSON string, so dump escapes the quotes they already
// contain. The text may be a fragment that is not valid JSON by itself.
std::string json_delta(int index, const std::string& text) {
    return R"(content_block_delta {"delta":{"partial_json":)" + json(text).dump() +
           R"(,"type":"input_json_delta"},"index":)" + std::to_string(index) +
           R"(,"type":"content_block_delta"})";
}
std::string signature_delta(int index) {
    return R"(content_block_delta {"delta":{"signature":"SIG","type":"signature_delta"},"index":)" +
           std::to_string(index) + R"(,"type":"content_block_delta"})";
}
std::string stop(int index) {
    return R"(content_block_stop {"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})";
}
// An empty usage stands for a final response that has none; the client then gets four zero counts,
// not a frame without usage.
std::string message_delta(const std::string& reason, const std::string& usage = "") {
    return R"(message_delta {"delta":{"stop_reason":")" + reason +
           R"(","stop_sequence":null},"type":"message_delta",)" + R"("usage":)" +
           (usage.empty()
                ? R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":0,"output_tokens":0})"
                : usage) +
           "}";
}
const std::string message_stop = R"(message_stop {"type":"message_stop"})";

// extra is placed right after the output array, so it has to begin with a comma.
std::string completed(const std::string& output, const std::string& extra = "") {
    return R"({"type":"response.completed","response":{"status":"completed","output":)" + output + extra +
           "}}";
}

const std::string text_output =
    R"([{"type":"message","content":[{"type":"output_text","text":"Hi there"}]}])";

// The first event brings message_start, and the next two add no frame. Even the array [1], which
// is no event at all, is skipped without an error.
TEST(StreamConversion, FirstEventStartsTheMessage) {
    const FedEvents run =
        feed({R"({"type":"response.created","response":{}})", R"({"type":"response.in_progress"})", "[1]"});
    EXPECT_EQ(run.frames, std::vector<std::string>{message_start});
    EXPECT_EQ(run.failure, "");
}

// The final text equals the two deltas joined, so completion adds no text of its own. Input tokens
// are reported without the cached ones: 100 - 30 = 70, with the 30 given as
// cache_read_input_tokens.
TEST(StreamConversion, TextDeltasAndCompletion) {
    const FedEvents run = feed({
        R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":"Hi"})",
        R"({"type":"response.output_text.delta","output_index":0,"content_index":0,"delta":" there"})",
        R"({"type":"response.output_text.done","output_index":0,"content_index":0,"text":"Hi there"})",
        completed(
            text_output,
            R"(,"usage":{"input_tokens":100,"output_tokens":9,"input_tokens_details":{"cached_tokens":30}})"),
    });
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(
        run.frames,
        (std::vector<std::string>{
            message_start, text_start(0), text_delta(0, "Hi"), text_delta(0, " there"), stop(0),
            message_delta(
                "end_turn",
                R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"input_tokens":70,"output_tokens":9})"),
            message_stop}));
}

// Output index 1 and content index 2 still give block 0, since the client's block numbers count
// blocks in the order they are created.
TEST(StreamConversion, DoneWithoutDeltasCarriesTheWholeText) {
    const FedEvents run =
        feed({R"({"type":"response.output_text.done","output_index":1,"content_index":2,"text":"All"})"});
    EXPECT_EQ(run.frames,
              (std::vector<std::string>{message_start, text_start(0), text_delta(0, "All"), stop(0)}));
    // Neither event has an index, so both count as 0 and meet in the same block, where Hi and Ho
    // disagree.
    const FedEvents mismatch = feed({
        R"({"type":"response.output_text.delta","delta":"Hi"})",
        R"({"type":"response.output_text.done","text":"Ho"})",
    });
    EXPECT_EQ(mismatch.failure, "上游增量与最终内容不一致。");
}

TEST(StreamConversion, FunctionCallStream) {
    const std::string added =
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"f","arguments":""}})";
    // The arguments.done event closes the block once the joined deltas form a JSON object. The
    // output_item.done event and the final response then repeat the same call, and neither may
    // send its arguments or its stop a second time.
    const FedEvents run = feed({
        added,
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"a\":"})",
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"1}"})",
        R"({"type":"response.function_call_arguments.done","output_index":0,"arguments":"{\"a\":1}"})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"f","arguments":"{\"a\":1}"}})",
        completed(R"([{"type":"function_call","call_id":"call_1","name":"f","arguments":"{\"a\":1}"}])"),
    });
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.frames, (std::vector<std::string>{message_start, tool_start(0, "call_1", "f"),
                                                    json_delta(0, "{\"a\":"), json_delta(0, "1}"), stop(0),
                                                    message_delta("tool_use"), message_stop}));

    // The completed response is checked again: arguments other than the streamed ones must still
    // be a JSON object.
    const std::string streamed[] = {added,
                                    R"({"type":"response.function_call_arguments.delta","delta":"{}"})",
                                    R"({"type":"response.function_call_arguments.done"})"};
    const FedEvents changed =
        feed({streamed[0], streamed[1], streamed[2],
              completed(R"([{"type":"function_call","call_id":"call_1","name":"f","arguments":"[]"}])")});
    // This wording belongs to the check of the final response. The two failures below arise when a
    // streamed block is closed and have a different text.
    EXPECT_EQ(changed.failure, "上游工具参数必须是 JSON 对象。");

    const FedEvents array = feed({added, R"({"type":"response.function_call_arguments.delta","delta":"[1]"})",
                                  R"({"type":"response.function_call_arguments.done"})"});
    EXPECT_EQ(array.failure, "上游工具参数不是有效 JSON 对象。");
    // With no delta the arguments are an empty string, which is not JSON and is not taken for an
    // empty object.
    const FedEvents empty = feed({added, R"({"type":"response.function_call_arguments.done"})"});
    EXPECT_EQ(empty.failure, "上游工具参数不是有效 JSON 对象。");
}

TEST(StreamConversion, ReasoningItemsBecomeSignedThinkingBlocks) {
    // rs_1 has encrypted content in its done event, so it is signed and stopped at once. rs_2 has
    // none, so its block 1 waits for completion and stops without a signature. The call at output
    // 3 never streamed arguments, so the final {} is sent as one delta before its stop.
    const FedEvents run = feed({
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs_1"}})",
        R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs_1","encrypted_content":"enc"}})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"reasoning","id":"rs_2"}})",
        R"({"type":"response.output_text.delta","output_index":2,"content_index":0,"delta":"x"})",
        R"({"type":"response.output_item.added","output_index":3,"item":{"type":"function_call","call_id":"c","name":"n"}})",
        completed(
            R"([{"type":"reasoning","id":"rs_1","encrypted_content":"enc"},{"type":"reasoning","id":"rs_2"},
                      {"type":"message","content":[{"type":"output_text","text":"x"}]},
                      {"type":"function_call","call_id":"c","name":"n","arguments":"{}"}])"),
    });
    EXPECT_EQ(run.failure, "");
    // Indexes count in creation order across kinds; the unsigned reasoning block closes at completion.
    EXPECT_EQ(run.frames,
              (std::vector<std::string>{message_start, thinking_start(0), signature_delta(0), stop(0),
                                        thinking_start(1), text_start(2), text_delta(2, "x"),
                                        tool_start(3, "c", "n"), stop(1), stop(2), json_delta(3, "{}"),
                                        stop(3), message_delta("tool_use"), message_stop}));

    // Without a signing context reasoning yields nothing at all.
    StreamConverter unsigned_converter("claude-sonnet", std::nullopt);
    const FedEvents bare =
        feed(unsigned_converter,
             {R"({"type":"response.output_item.done","item":{"type":"reasoning","encrypted_content":"e"}})"});
    EXPECT_EQ(bare.frames, std::vector<std::string>{message_start});
}

// Odd input that the converter accepts. Each row runs on a new converter and must end without a
// failure.
TEST(StreamConversion, EventDetails) {
    const struct {
        std::vector<std::string> events;
        std::vector<std::string> frames;  // after message_start
    } cases[] = {
        // A function call first seen in its done event opens, carries its arguments and stops.
        {{R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","call_id":"c","name":"n","arguments":"{}"}})"},
         {tool_start(0, "c", "n"), json_delta(0, "{}"), stop(0)}},
        // Indexes that are not non-negative integers count as 0.
        {{R"({"type":"response.output_text.delta","output_index":-1,"content_index":"1","delta":"a"})",
          R"({"type":"response.output_text.delta","output_index":1.5,"content_index":null,"delta":"b"})"},
         {text_start(0), text_delta(0, "a"), text_delta(0, "b")}},
        // Empty deltas are sent like any other, and an empty final text gives an empty delta.
        {{R"({"type":"response.output_text.delta","delta":""})",
          R"({"type":"response.output_text.done","output_index":1,"text":""})"},
         {text_start(0), text_delta(0, ""), text_start(1), text_delta(1, ""), stop(1)}},
        // A done event whose text is not text closes with what was streamed; its refusal is used
        // only when it has no text key.
        {{R"({"type":"response.output_text.delta","delta":"a"})",
          R"({"type":"response.output_text.done","text":5,"refusal":"zzz"})",
          R"({"type":"response.refusal.done","output_index":1,"refusal":"no"})"},
         {text_start(0), text_delta(0, "a"), stop(0), text_start(1), text_delta(1, "no"), stop(1)}},
        // Text opened on a thinking block is accepted and lands in that block.
        {{R"({"type":"response.output_item.added","item":{"type":"reasoning"}})",
          R"({"type":"response.output_text.delta","delta":"t"})"},
         {thinking_start(0), text_delta(0, "t")}},
        // Events without a text type are ignored.
        {{R"({"type":5,"delta":"x"})", R"({"delta":"x"})"}, {}},
    };
    for (const auto& c : cases) {
        const FedEvents run = feed(c.events);
        EXPECT_EQ(run.failure, "") << c.events.front();
        // message_start is expected in front of each row, because an event that is otherwise
        // ignored still starts the message.
        std::vector<std::string> expected{message_start};
        expected.insert(expected.end(), c.frames.begin(), c.frames.end());
        EXPECT_EQ(run.frames, expected) << c.events.front();
    }
}

TEST(StreamConversion, CompletionEmitsWhatWasNeverStreamed) {
    // With no event before the final response, each part of it needs a full start, delta and stop.
    // Text and refusal are separate content parts and get blocks 0 and 1. The escape in the
    // arguments is resolved when the event is parsed, so the delta holds the character itself.
    const FedEvents run = feed({completed(
        R"([{"type":"message","content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"}]},
            {"type":"function_call","call_id":"c","name":"n","arguments":"{\"q\":\"\u00e9\"}"}])")});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.frames,
              (std::vector<std::string>{message_start, text_start(0), text_delta(0, "a"), stop(0),
                                        text_start(1), text_delta(1, "no"), stop(1), tool_start(2, "c", "n"),
                                        json_delta(2, "{\"q\":\"\u00e9\"}"), stop(2),
                                        message_delta("tool_use"), message_stop}));
}

TEST(StreamConversion, OpenBlocksCloseInBlockOrderAtCompletion) {
    StreamConverter converter("claude-sonnet", context);
    // Output 5 arrives first and becomes block 0, and output 4 becomes block 1, so the order by
    // output index and the order by block number differ.
    feed(converter,
         {
             R"({"type":"response.output_text.delta","output_index":5,"content_index":0,"delta":"b"})",
             R"({"type":"response.output_text.delta","output_index":4,"content_index":0,"delta":"a"})",
         });
    ASSERT_EQ(converter.open_block_indices().size(), 2u);
    // The list follows the block numbers; sorted by output index it would begin with 4.
    EXPECT_EQ(converter.open_block_indices()[0].output_index, 5u);
    // Blocks the final response does not mention are closed last, in block order.
    const FedEvents end = feed(converter, {completed(text_output)});
    EXPECT_EQ(end.failure, "");
    // There is no message_start, since the first call already sent it. The final message is at
    // output 0, which matches neither open block, so it gets block 2 and is closed before 0 and 1.
    EXPECT_EQ(end.frames,
              (std::vector<std::string>{text_start(2), text_delta(2, "Hi there"), stop(2), stop(0), stop(1),
                                        message_delta("end_turn"), message_stop}));
    EXPECT_TRUE(converter.completed());
    EXPECT_TRUE(converter.open_block_indices().empty());
    // Even a well-formed delta is refused once the converter has completed.
    const FedEvents after = feed(converter, {R"({"type":"response.output_text.delta","delta":"x"})"});
    EXPECT_EQ(after.failure, "上游在完成后继续发送事件。");
}

// The final refusal part has no text to compare, so it does not count as a mismatch with the
// streamed text; the block is closed as it stands.
TEST(StreamConversion, RefusalWithoutTextKeepsTheStreamedText) {
    const FedEvents run = feed({R"({"type":"response.refusal.delta","delta":"no"})",
                                completed(R"([{"type":"message","content":[{"type":"refusal"}]}])")});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.frames, (std::vector<std::string>{message_start, text_start(0), text_delta(0, "no"),
                                                    stop(0), message_delta("end_turn"), message_stop}));
}

// Reasoning alone is not an answer, so a completed response with nothing else fails just as an
// empty one does. The same output in a response cut off by max_output_tokens is let through, and
// the client learns of the limit from the stop reason max_tokens.
TEST(StreamConversion, ReasoningOnlyCompletion) {
    const std::string reasoning = R"([{"type":"reasoning","encrypted_content":"enc"}])";
    EXPECT_EQ(feed({completed(reasoning)}).failure, "上游没有返回可用内容。");
    EXPECT_EQ(feed({completed("[]")}).failure, "上游没有返回可用内容。");
    const FedEvents cut = feed({R"({"type":"response.incomplete","response":{"status":"incomplete",
        "incomplete_details":{"reason":"max_output_tokens"},"output":)" +
                                reasoning + "}}"});
    EXPECT_EQ(cut.failure, "");
    EXPECT_EQ(cut.frames, (std::vector<std::string>{message_start, thinking_start(0), signature_delta(0),
                                                    stop(0), message_delta("max_tokens"), message_stop}));
}

TEST(StreamConversion, BlockSizeLimit) {
    const json half_delta = {{"type", "response.output_text.delta"},
                             {"delta", std::string(max_stream_block_bytes / 2, 'a')}};
    // The limit applies to the sum of a block's deltas: two halves reach it exactly and pass, and
    // a single byte more fails.
    StreamConverter converter("m", context);
    ASSERT_TRUE(converter.convert_responses_event(half_delta).ok());
    ASSERT_TRUE(converter.convert_responses_event(half_delta).ok());  // exactly 4 MiB
    auto over =
        converter.convert_responses_event(json{{"type", "response.output_text.delta"}, {"delta", "b"}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "上游内容块超过本地限制。");

    // A new converter starts with no streamed bytes, so here the size comes from one final text,
    // which must meet the same limit without any delta before it.
    StreamConverter whole("m", context);
    auto too_long = whole.convert_responses_event(
        json{{"type", "response.output_text.done"}, {"text", std::string(max_stream_block_bytes + 1, 'a')}});
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "上游内容块超过本地限制。");
}

TEST(StreamConversion, FailureMessages) {
    // Opens a call at output 0, where text_delta_0 opens text. Fed in either order, the second
    // event meets a block of the wrong kind.
    const std::string call_added =
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n"}})";
    const std::string text_delta_0 = R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})";
    // The last event of a row is the one meant to fail; those before it set up the block it runs
    // into. The message shows which check fired: a delta for a call that was never added reports
    // the missing start event, while a done event reports the missing block. A response.completed
    // event whose status is failed is still refused.
    const struct {
        std::vector<std::string> events;
        const char* message;
    } cases[] = {
        {{R"({"type":"response.failed","response":{}})"}, "上游生成失败，请检查模型、额度或网络后手动重试。"},
        {{R"({"type":"error","message":"x"})"}, "上游生成失败，请检查模型、额度或网络后手动重试。"},
        {{R"({"type":"response.output_text.delta","delta":5})"}, "文本增量格式无效。"},
        {{call_added, R"({"type":"response.function_call_arguments.delta","delta":null})"},
         "工具增量格式无效。"},
        {{call_added, text_delta_0}, "上游事件块类型冲突。"},
        {{text_delta_0, call_added}, "上游事件块类型冲突。"},
        {{R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"","name":"n"}})"},
         "工具事件缺少 call_id。"},
        {{R"({"type":"response.output_item.added","item":{"type":"function_call","call_id":"c"}})"},
         "工具事件缺少 name。"},
        {{R"({"type":"response.function_call_arguments.delta","output_index":4,"delta":"{}"})"},
         "工具增量缺少起始事件。"},
        {{text_delta_0, R"({"type":"response.output_text.done","output_index":0,"text":"x"})", text_delta_0},
         "上游向已关闭的块追加了内容。"},
        {{R"({"type":"response.function_call_arguments.done","arguments":"{}"})"}, "上游内容块缺失。"},
        {{text_delta_0,
          R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","encrypted_content":"e"}})"},
         "上游推理事件块冲突。"},
        {{R"({"type":"response.completed"})"}, "Responses 响应缺少 output 数组。"},
        {{R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"image_generation_call"}]}})"},
         "Responses 返回了本地转换尚不支持的输出类型。"},
        {{R"({"type":"response.completed","response":{"status":"failed","output":[{"type":"message","content":[]}]}})"},
         "上游生成未完成，请检查模型、额度或网络后手动重试。"},
        {{text_delta_0, completed(R"([{"type":"message","content":[{"type":"output_text","text":"y"}]}])")},
         "上游增量与最终内容不一致。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feed(c.events).failure, c.message) << c.events.back();
    }
}

// These frame functions take plain values, so their escaping and key order could drift from the
// library's. write_sse_frame serves as the reference, and whole frames are compared, line ends
// included.
TEST(StreamConversion, HandWrittenFramesMatchTheJsonWriter) {
    // Covers the empty string, characters with short escapes, control bytes that need the long
    // form, 0x7f, which nlohmann::json writes unescaped by default, and characters of three and
    // four UTF-8 bytes.
    const std::string texts[] = {"", "plain", "quote \" and \\ slash /", "\b\f\n\r\t\x01\x1f\x7f",
                                 "中文 ✓ 😀"};
    const struct {
        DeltaKind kind;
        const char* key;
        const char* type;
    } kinds[] = {{DeltaKind::text, "text", "text_delta"},
                 {DeltaKind::input_json, "partial_json", "input_json_delta"},
                 {DeltaKind::signature, "signature", "signature_delta"}};
    for (const auto& text : texts) {
        for (const auto& kind : kinds) {
            EXPECT_EQ(
                content_block_delta_frame(7, kind.kind, text),
                write_sse_frame("content_block_delta", {{"delta", {{kind.key, text}, {"type", kind.type}}},
                                                        {"index", 7},
                                                        {"type", "content_block_delta"}}));
        }
        // The same text goes in as id and as name, so a missing escape in either field shows.
        EXPECT_EQ(tool_use_block_start_frame(2, text, text),
                  write_sse_frame(
                      "content_block_start",
                      {{"content_block",
                        {{"id", text}, {"input", json::object()}, {"name", text}, {"type", "tool_use"}}},
                       {"index", 2},
                       {"type", "content_block_start"}}));
    }
    EXPECT_EQ(text_block_start_frame(4),
              write_sse_frame("content_block_start", {{"content_block", {{"text", ""}, {"type", "text"}}},
                                                      {"index", 4},
                                                      {"type", "content_block_start"}}));
    EXPECT_EQ(
        thinking_block_start_frame(5),
        write_sse_frame("content_block_start", {{"content_block", {{"thinking", ""}, {"type", "thinking"}}},
                                                {"index", 5},
                                                {"type", "content_block_start"}}));
    // This is the largest unsigned 64-bit number; an index passed through a signed or narrower
    // type would be written differently.
    EXPECT_EQ(content_block_stop_frame(18446744073709551615ULL),
              write_sse_frame("content_block_stop",
                              {{"index", 18446744073709551615ULL}, {"type", "content_block_stop"}}));
    // Compared with a literal, which fixes the error type as api_error and shows that Chinese text
    // is sent as UTF-8, not as escapes.
    EXPECT_EQ(sse_error_event("坏了"),
              "event: error\ndata: "
              "{\"error\":{\"message\":\"坏了\",\"type\":\"api_error\"},\"type\":\"error\"}\n\n");
}

}  // namespace
}  // namespace varnel::bridge
