/*
 * Checks how a finished Responses API body becomes a Messages API answer. Assembly parses the
 * text, checks status and output, turns output items into content blocks, and derives the stop
 * reason and usage counters. Reasoning items come back as signed thinking blocks, which one test
 * verifies with the same context to recover the encrypted content. Each failure is compared by its
 * message, and usage conversion is also called directly with malformed counters.
 */
#include "local_bridge/response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::bridge {
namespace {

using nlohmann::json;

// Used both to sign during assembly and to verify afterwards; the two must agree for a thinking
// block to be recovered.
const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-route-key"};

std::string answer_failure(const std::string& body) {
    auto answer = assemble_message_answer(body, "sonnet", &context);
    return answer.ok() ? "<answered>" : answer.error().message;
}

json answer_ok(const std::string& body) {
    // The model name passed here is the one written into the answer, so a client sees the name
    // handed in, not one taken from the upstream body.
    auto answer = assemble_message_answer(body, "claude-sonnet-4-5", &context);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error().message);
    return answer.ok() ? answer.value() : json();
}

TEST(AnswerAssembly, WritesTheMessagesAnswer) {
    // Input tokens are reported without the cached share: 100 input with 30 cached gives 70 input
    // and 30 cache reads. The two text parts stay separate blocks.
    const json answer = answer_ok(R"({"id":"resp_1","status":"completed","output":[
        {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello"},
                                                       {"type":"output_text","text":" there"}]}],
        "usage":{"input_tokens":100,"output_tokens":7,"input_tokens_details":{"cached_tokens":30}}})");
    EXPECT_EQ(
        answer.dump(),
        R"({"content":[{"text":"Hello","type":"text"},{"text":" there","type":"text"}],"id":"resp_1",)"
        R"("model":"claude-sonnet-4-5","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
        R"("type":"message","usage":{"cache_creation_input_tokens":0,"cache_read_input_tokens":30,)"
        R"("input_tokens":70,"output_tokens":7}})");
}

TEST(AnswerAssembly, BlocksAndStopReasons) {
    // A refusal without text gets a default sentence. The arguments string is parsed into an
    // object, and the presence of a tool call sets the stop reason, though the status is just
    // "completed".
    const json tool = answer_ok(R"({"status":"completed","output":[
        {"type":"message","content":[{"type":"refusal"},{"type":"refusal","refusal":"No."}]},
        {"type":"function_call","call_id":"call_1","name":"f","arguments":"{\"b\":1,\"a\":2}"}]})");
    EXPECT_EQ(tool["content"],
              json::parse(R"([{"text":"Request refused.","type":"text"},{"text":"No.","type":"text"},
        {"id":"call_1","input":{"a":2,"b":1},"name":"f","type":"tool_use"}])"));
    EXPECT_EQ(tool["stop_reason"], "tool_use");

    // Reasoning becomes a signed thinking block, even when the answer was cut at the token limit.
    const json cut = answer_ok(R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
        "output":[{"type":"reasoning","id":"rs_1","encrypted_content":"enc","summary":[{"text":"s"}]}]})");
    ASSERT_EQ(cut["content"].size(), 1u);
    EXPECT_EQ(cut["content"][0]["type"], "thinking");
    // The summary text "s" is not copied into the visible thinking; the item travels in the
    // signature, from which it is restored below.
    EXPECT_EQ(cut["content"][0]["thinking"], "");
    EXPECT_EQ(cut["stop_reason"], "max_tokens");
    const auto restored = verify_thinking_signature(cut["content"][0], &context);
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["encrypted_content"], "enc");

    // An empty output is allowed when the token limit cut the answer short; with status
    // "completed" the same output is a failure.
    const json empty = answer_ok(
        R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]})");
    EXPECT_EQ(empty["content"], json::array());

    // A reasoning item that cannot be signed is left out.
    const json unsigned_item =
        answer_ok(R"({"status":"completed","output":[{"type":"reasoning","encrypted_content":""},
        {"type":"message","content":[{"type":"output_text","text":"x"}]}]})");
    // An empty encrypted_content gives nothing to sign, so just the text block remains and the
    // answer still succeeds.
    EXPECT_EQ(unsigned_item["content"].size(), 1u);
}

TEST(AnswerAssembly, MessageIdFallback) {
    // An id is kept if it is a string, even an empty one; a number or a missing id gets the fixed
    // fallback.
    const struct {
        const char* id;
        const char* written;
    } cases[] = {{R"("id":"resp_9",)", "resp_9"},
                 {R"("id":"",)", ""},
                 {R"("id":5,)", "msg_varnel"},
                 {"", "msg_varnel"}};
    for (const auto& c : cases) {
        // The message has no parts and adds no block, so the function call is what keeps the
        // answer from failing as empty.
        const json answer = answer_ok(std::string("{") + c.id +
                                      R"("status":"completed","output":[{"type":"message","content":[]},
                                      {"type":"function_call","call_id":"c","name":"n","arguments":"{}"}]})");
        EXPECT_EQ(answer["id"], c.written);
    }
}

TEST(AnswerAssembly, FailureMessages) {
    const std::string completed = R"("status":"completed",)";
    // Arguments must be a string containing a JSON object: {} itself, "" and "[1]" fail with three
    // different messages. An incomplete status is tolerated for the token limit but not for a
    // content filter or a missing reason. In a completed answer, reasoning alone does not count as
    // usable content.
    const struct {
        std::string body;
        const char* message;
    } cases[] = {
        {"not json", "上游没有返回有效的 Responses JSON。"},
        {"{" + completed + R"("output":{}})", "Responses 响应缺少 output 数组。"},
        {"[]", "Responses 响应缺少 output 数组。"},
        {"{" + completed + R"("output":[{"type":"web_search_call"}]})",
         "Responses 返回了本地转换尚不支持的输出类型。"},
        {"{" + completed + R"("output":["x"]})", "Responses 返回了本地转换尚不支持的输出类型。"},
        {"{" + completed + R"("output":[{"type":"message","content":"x"}]})", "Responses 消息格式无效。"},
        {"{" + completed + R"("output":[{"type":"message","content":[{"type":"output_audio"}]}]})",
         "Responses 返回了本地转换尚不支持的消息内容。"},
        {"{" + completed + R"("output":[{"type":"message","content":[{"type":"output_text"}]}]})",
         "Responses 文本格式无效。"},
        {"{" + completed + R"("output":[{"type":"function_call","call_id":"c","name":"n","arguments":{}}]})",
         "工具参数无效。"},
        {"{" + completed + R"("output":[{"type":"function_call","call_id":"c","name":"n","arguments":""}]})",
         "上游工具参数不是有效 JSON。"},
        {"{" + completed +
             R"("output":[{"type":"function_call","call_id":"c","name":"n","arguments":"[1]"}]})",
         "上游工具参数必须是 JSON 对象。"},
        {"{" + completed + R"("output":[{"type":"function_call","call_id":"","name":"n","arguments":"{}"}]})",
         "上游工具缺少 call_id。"},
        {"{" + completed + R"("output":[{"type":"function_call","call_id":"c","arguments":"{}"}]})",
         "上游工具缺少 name。"},
        {R"({"status":"failed","output":[]})", "上游生成未完成，请检查模型、额度或网络后手动重试。"},
        {R"({"output":[]})", "上游生成未完成，请检查模型、额度或网络后手动重试。"},
        {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})",
         "上游生成未完成，请检查模型、额度或网络后手动重试。"},
        {R"({"status":"incomplete","output":[]})", "上游生成未完成，请检查模型、额度或网络后手动重试。"},
        {"{" + completed + R"("output":[{"type":"reasoning","encrypted_content":"e"}]})",
         "上游没有返回可用内容。"},
        {"{" + completed + R"("output":[]})", "上游没有返回可用内容。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_failure(c.body), c.message) << c.body;
    }
}

TEST(AnswerAssembly, UsageCounters) {
    // Cached tokens are capped at the input count, so 150 cached of 100 gives 100 cache reads and
    // 0 input instead of a negative number. Negative, fractional and string counters become 0,
    // while the largest 64-bit unsigned value is kept intact.
    const struct {
        const char* usage;
        json expected;
    } cases[] = {
        {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":150}})",
         {{"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 100},
          {"input_tokens", 0},
          {"output_tokens", 5}}},
        {"null",
         {{"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"input_tokens", 0},
          {"output_tokens", 0}}},
        {R"({"input_tokens":-3,"output_tokens":2.5,"input_tokens_details":{"cached_tokens":1}})",
         {{"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"input_tokens", 0},
          {"output_tokens", 0}}},
        {R"({"input_tokens":18446744073709551615,"output_tokens":"9"})",
         {{"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 0},
          {"input_tokens", 18446744073709551615ULL},
          {"output_tokens", 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(responses_usage_to_message_usage(json{{"usage", json::parse(c.usage)}}), c.expected)
            << c.usage;
    }
    // A response with no usage at all must match the null row, which is found by its index, so
    // keep that row second in the table.
    EXPECT_EQ(responses_usage_to_message_usage(json()), cases[1].expected);
}

}  // namespace
}  // namespace varnel::bridge
