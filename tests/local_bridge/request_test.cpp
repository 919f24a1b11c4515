/*
 * Checks the conversion of a Messages API request into a Responses API body. Cases start from one
 * minimal valid request, patch it, and pass it through a helper that expects either a body or a
 * refusal message. The converter validates in a fixed order, turns messages into a flat list of
 * input items, gathers system text into instructions, and maps tools, tool choice and output
 * format. Thinking blocks depend on a signing context of model, upstream and key: the tests sign
 * items with it or with a differing one, then look at which of them come back as reasoning items.
 */
#include "local_bridge/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::bridge {
namespace {

using nlohmann::json;

// Shared by the signing helper and the conversion helpers; a signature made under another model or
// upstream is not restored, so the two sides must use the same values.
const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-route-key"};

// A minimal valid request with `patch` merged in (a null member removes the key).
json request_with(const std::string& patch) {
    json request = {{"model", "sonnet"},
                    {"max_tokens", 100},
                    {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
    // A merge patch combines objects member by member but replaces arrays whole, so a patch with
    // "messages" discards the default "hi" message. Removal of nulls applies to nested objects
    // too, yet nulls inside an array survive, which is how a tool result below can carry
    // "content":null.
    request.merge_patch(json::parse(patch));
    return request;
}

json convert_ok(const json& request, bool stream = false) {
    auto result = messages_to_responses_request(request, "gpt-5", stream, &context);
    // EXPECT rather than ASSERT, because the ASSERT macros work only in functions returning void.
    // On failure the helper returns a null JSON value.
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? result.value() : json();
}

std::string refusal(const json& request) {
    auto result = messages_to_responses_request(request, "gpt-5", false, &context);
    // The marker equals none of the expected messages, so a request that converts when it should
    // be refused fails the comparison.
    return result.ok() ? "<converted>" : result.error().message;
}

// Signs a minimal reasoning item. Its id "rs_1" is expected again in the restored input item.
std::string reasoning_signature(const std::string& encrypted) {
    return make_thinking_signature(
               json{{"type", "reasoning"}, {"id", "rs_1"}, {"encrypted_content", encrypted}}, &context)
        .value();
}

TEST(RequestConversion, WritesTheResponsesBody) {
    // The thinking and temperature members do not reach the body, and the model written is the
    // "gpt-5" argument, not the request's "sonnet". The default JSON type sorts its keys, which
    // keeps the dumped text stable. Without system text, instructions is still present as an empty
    // string.
    const json body =
        convert_ok(request_with(R"({"stream":true,"thinking":{"type":"enabled"},"temperature":1})"), true);
    EXPECT_EQ(
        body.dump(),
        R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi","type":"input_text"}],)"
        R"("role":"user"}],"instructions":"","max_output_tokens":100,"model":"gpt-5","store":false,"stream":true})");
    EXPECT_EQ(convert_ok(request_with("{}"))["stream"], false);
}

TEST(RequestConversion, TextContentIsOneInputTextPart) {
    // Elements that are not messages of a known role are passed over without a word.
    for (const char* role : {"user", "assistant"}) {
        // The number 5 and the "tool" message lead to no input item, so the one left is that of
        // the role under test. Text gets the type input_text for the assistant as well as for the
        // user.
        const json body =
            convert_ok(request_with(std::string(R"({"messages":[5,{"role":"tool","content":"t"},)") +
                                    R"({"role":")" + role + R"(","content":"hello"}]})"));
        EXPECT_EQ(body["input"],
                  json::array({{{"content", json::array({{{"text", "hello"}, {"type", "input_text"}}})},
                                {"role", role}}}))
            << role;
    }
}

// One fault per request, grouped by the step that finds it. max_tokens must be a JSON integer from
// 1 to 1000000, so 100.0 fails although its value is whole. Block types are tied to roles:
// tool_use is refused from a user, and tool_result and image from an assistant. Images must be
// inline base64 with a supported, lower-case media type and non-empty data. Tool names take 1 to
// 64 letters, digits, underscores or hyphens. A conversation whose messages are all passed over,
// or hold no blocks, is refused as having nothing to convert.
TEST(RequestConversion, RefusalMessages) {
    const struct {
        // Held as a JSON value, not a patch, because the first two cases are not objects and could
        // not come from request_with.
        json request;
        const char* message;
    } cases[] = {
        {json::array(), "请求必须是 JSON 对象。"},
        {"text", "请求必须是 JSON 对象。"},
        {request_with(R"({"max_tokens":null})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":0})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":-5})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":1000001})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":10.5})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":100.0})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"max_tokens":"100"})"), "max_tokens 必须为正整数。"},
        {request_with(R"({"stop_sequences":["\n"]})"),
         "Responses 本地转换不支持 stop_sequences；请移除此参数。"},
        {request_with(R"({"stop_sequences":"x"})"),
         "Responses 本地转换不支持 stop_sequences；请移除此参数。"},
        {request_with(R"({"messages":[]})"), "messages 不能为空。"},
        {request_with(R"({"messages":null})"), "messages 不能为空。"},
        {request_with(R"({"messages":{"role":"user"}})"), "messages 不能为空。"},
        {request_with(R"({"messages":[{"role":"user"}]})"), "messages.content 格式无效。"},
        {request_with(R"({"messages":[{"role":"user","content":5}]})"), "messages.content 格式无效。"},
        {request_with(R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(R"({"messages":[{"role":"user","content":["text"]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"a","name":"b","input":{}}]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(R"({"messages":[{"role":"user","content":[{"type":"thinking","signature":"x"}]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(
             R"({"messages":[{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"a"}]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(R"({"messages":[{"role":"assistant","content":[{"type":"image","source":{}}]}]})"),
         "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。"},
        {request_with(R"({"messages":[{"role":"user","content":[{"type":"text","text":1}]}]})"),
         "文本块缺少 text。"},
        {request_with(
             R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"","name":"b","input":{}}]}]})"),
         "工具调用缺少 id。"},
        {request_with(
             R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","input":{}}]}]})"),
         "工具调用缺少 name。"},
        {request_with(
             R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"b","input":[]}]}]})"),
         "工具调用缺少 input 对象。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":""}]}]})"),
         "工具结果缺少 tool_use_id。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"url","url":"x"}}]}]})"),
         "本地转换不代抓取远程图片，请使用 base64 图片。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file"}}]}]})"),
         "本地转换暂不支持此图片来源。"},
        {request_with(R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})"),
         "本地转换暂不支持此图片来源。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AA"}}]}]})"),
         "图片缺少 media_type。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/PNG","data":"AA"}}]}]})"),
         "图片格式不受支持。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":""}}]}]})"),
         "图片数据为空。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text"}]}]}]})"),
         "工具文本缺少 text。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"document"}]}]}]})"),
         "工具结果包含本地转换尚不支持的内容类型。"},
        {request_with(
             R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":5}]}]})"),
         "工具结果 content 格式无效。"},
        {request_with(R"({"messages":[{"role":"tool","content":"x"},{"content":"y"}]})"),
         "消息没有可转换的内容。"},
        {request_with(R"({"messages":[{"role":"assistant","content":[]}]})"), "消息没有可转换的内容。"},
        {request_with(R"({"system":5})"), "system 必须是文本或文本块。"},
        {request_with(R"({"system":[{"type":"image"}]})"), "本地转换暂不支持此 system 内容类型。"},
        {request_with(R"({"system":[{"type":"text"}]})"), "文本块缺少 text。"},
        {request_with(R"({"tools":{}})"), "tools 必须是数组。"},
        {request_with(R"({"tools":[{"type":"web_search_20250305","name":"web_search"}]})"),
         "本地转换仅支持自定义函数工具，暂不支持 Anthropic 内置服务端工具。"},
        {request_with(R"({"tools":[{"name":"bad name","input_schema":{}}]})"),
         "工具名称须为不超过 64 字符的英文、数字、下划线或横线。"},
        {request_with(R"({"tools":[{"name":"a.b","input_schema":{}}]})"),
         "工具名称须为不超过 64 字符的英文、数字、下划线或横线。"},
        {request_with(R"({"tools":[{"name":"","input_schema":{}}]})"),
         "工具名称须为不超过 64 字符的英文、数字、下划线或横线。"},
        {request_with(R"({"tools":["x"]})"), "工具名称须为不超过 64 字符的英文、数字、下划线或横线。"},
        {request_with(R"({"tools":[{"name":")" + std::string(65, 'a') + R"(","input_schema":{}}]})"),
         "工具名称须为不超过 64 字符的英文、数字、下划线或横线。"},
        {request_with(R"({"tools":[{"name":"a"}]})"), "工具缺少 input_schema。"},
        {request_with(R"({"tool_choice":"auto"})"), "tool_choice 格式无效。"},
        {request_with(R"({"tool_choice":{"type":"required"}})"), "tool_choice 格式无效。"},
        {request_with(R"({"tool_choice":{}})"), "tool_choice 格式无效。"},
        {request_with(R"({"tool_choice":{"type":"tool"}})"), "tool_choice 缺少 name。"},
        {request_with(R"({"output_config":{"format":{"type":"json_object"}}})"), "不支持此结构化输出格式。"},
        {request_with(R"({"output_config":{"format":{"type":"json_schema","schema":[]}}})"),
         "不支持此结构化输出格式。"},
        {request_with(R"({"output_config":{"format":"json"}})"), "不支持此结构化输出格式。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.request), c.message) << c.request.dump();
    }

    // Tool input that cannot be written as JSON text (only a value built in memory can hold it).
    json unwritable = request_with("{}");
    // The byte 0xFF occurs in no valid UTF-8 text, so nlohmann's dump() throws on it by default.
    // The converter has to report this as an ordinary refusal instead of letting the exception
    // out. The table's failure output also calls dump(), so this request could not be printed
    // there.
    unwritable["messages"] = json::array(
        {{{"role", "assistant"},
          {"content", {{{"type", "tool_use"}, {"id", "a"}, {"name", "b"}, {"input", {{"x", "\xff"}}}}}}}});
    EXPECT_EQ(refusal(unwritable), "工具参数无效。");
}

// Pins the order max_tokens, messages, system, tools, tool_choice. Moving a check changes which
// message a client sees for a request with several faults.
TEST(RequestConversion, FirstFailingStepWins) {
    // The message of the earliest step is reported when several are wrong.
    EXPECT_EQ(refusal(request_with(R"({"max_tokens":0,"messages":[]})")), "max_tokens 必须为正整数。");
    EXPECT_EQ(refusal(request_with(R"({"messages":[{"role":"user","content":5}],"system":5})")),
              "messages.content 格式无效。");
    EXPECT_EQ(refusal(request_with(R"({"system":5,"tools":{}})")), "system 必须是文本或文本块。");
    // Within one tool the type is checked before the name, so a built-in tool gets the hint about
    // custom tools rather than a complaint about its name.
    EXPECT_EQ(refusal(request_with(R"({"tools":[{"type":"x","name":"bad name"}]})")),
              "本地转换仅支持自定义函数工具，暂不支持 Anthropic 内置服务端工具。");
    EXPECT_EQ(refusal(request_with(R"({"tools":{},"tool_choice":"x"})")), "tools 必须是数组。");
}

TEST(RequestConversion, AcceptedBoundaries) {
    // Both ends of the range 1 to 1000000 are allowed; the refusal table covers 0 and 1000001.
    EXPECT_EQ(convert_ok(request_with(R"({"max_tokens":1000000})"))["max_output_tokens"], 1000000);
    EXPECT_EQ(convert_ok(request_with(R"({"max_tokens":1})"))["max_output_tokens"], 1);
    // An empty list asks for no stop sequence and is accepted, whereas a list with an entry, or a
    // plain string, is refused.
    convert_ok(request_with(R"({"stop_sequences":[]})"));
    convert_ok(request_with(R"({"stop_sequences":null})"));
    // Exactly 64 characters is the longest accepted name; the table above refuses 65.
    const json tools = convert_ok(
        request_with(R"({"tools":[{"name":")" + std::string(64, 'a') + R"(","input_schema":{}}]})"));
    EXPECT_EQ(tools["tools"][0]["name"].get<std::string>().size(), 64u);
    // An empty tools array leaves the member out of the body instead of sending an empty list.
    EXPECT_FALSE(convert_ok(request_with(R"({"tools":[]})")).contains("tools"));
    // The text member is written only for an output format. Here effort alone, a null format that
    // the patch drops, and an output_config that is not an object all leave it out.
    EXPECT_FALSE(convert_ok(request_with(R"({"output_config":{"effort":"high"}})")).contains("text"));
    EXPECT_FALSE(convert_ok(request_with(R"({"output_config":{"format":null}})")).contains("text"));
    EXPECT_FALSE(convert_ok(request_with(R"({"output_config":"x"})")).contains("text"));
}

TEST(RequestConversion, BlockOrderingSplitsMessages) {
    // Adjacent text and image blocks share one message item, and a tool block closes that item. So
    // text, tool_use, text from the assistant becomes three items, while the user's text and image
    // after the tool result stay together as two parts of one item. Order is kept throughout, so a
    // call stays ahead of its output.
    const json body = convert_ok(request_with(R"({"messages":[
        {"role":"assistant","content":[{"type":"text","text":"a"},
            {"type":"tool_use","id":"call_1","name":"f","input":{"z":1,"a":[true,null]}},{"type":"text","text":"b"}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"ok"},{"type":"text","text":"c"},
            {"type":"image","source":{"type":"base64","media_type":"image/webp","data":"QUJD"}}]}]})"));
    // Arguments are a string holding compact JSON, not an object. The keys come out sorted, so "a"
    // precedes "z" although the request had them the other way round.
    EXPECT_EQ(body["input"], json::parse(R"([
        {"content":[{"text":"a","type":"input_text"}],"role":"assistant"},
        {"arguments":"{\"a\":[true,null],\"z\":1}","call_id":"call_1","name":"f","type":"function_call"},
        {"content":[{"text":"b","type":"input_text"}],"role":"assistant"},
        {"call_id":"call_1","output":"ok","type":"function_call_output"},
        {"content":[{"text":"c","type":"input_text"},{"image_url":"data:image/webp;base64,QUJD","type":"input_image"}],
         "role":"user"}])"));
}

TEST(RequestConversion, ThinkingBlocksAreVerifiedAndRestored) {
    const std::string good = reasoning_signature("enc-1");
    // Differs from the shared context in the model only; other_upstream below differs in the
    // upstream only. Either difference is enough to make a signature useless here.
    const ThinkingSignatureContext other{"gpt-4.1", context.upstream, context.key};
    const std::string foreign =
        make_thinking_signature(json{{"type", "reasoning"}, {"encrypted_content", "x"}}, &other).value();
    const ThinkingSignatureContext other_upstream{context.model, "https://elsewhere.example/v1", context.key};
    const std::string moved =
        make_thinking_signature(json{{"type", "reasoning"}, {"encrypted_content", "y"}}, &other_upstream)
            .value();
    json request = request_with("{}");
    // Six blocks with one valid signature among them. The foreign, moved and redacted ones sit
    // between the text and the tool call, to show that dropping them leaves no empty item behind.
    request["messages"] =
        json::array({{{"role", "assistant"},
                      {"content",
                       {{{"type", "thinking"}, {"thinking", ""}, {"signature", good}},
                        {{"type", "text"}, {"text", "answer"}},
                        {{"type", "thinking"}, {"thinking", ""}, {"signature", foreign}},
                        {{"type", "thinking"}, {"thinking", ""}, {"signature", moved}},
                        {{"type", "redacted_thinking"}, {"data", "zzz"}},
                        {{"type", "tool_use"}, {"id", "c"}, {"name", "f"}, {"input", json::object()}}}}}});
    const json body = convert_ok(request);
    // The restored reasoning item comes first, as its block did, and has an empty summary array
    // that the signed item lacked. Blocks that fail verification are dropped without refusing the
    // request.
    EXPECT_EQ(body["input"], json::parse(R"([
        {"encrypted_content":"enc-1","id":"rs_1","summary":[],"type":"reasoning"},
        {"content":[{"text":"answer","type":"input_text"}],"role":"assistant"},
        {"arguments":"{}","call_id":"c","name":"f","type":"function_call"}])"));

    // Without a context no thinking block survives.
    auto without = messages_to_responses_request(request, "gpt-5", false, nullptr);
    ASSERT_TRUE(without.ok());
    // What remains is the text message and the function call; the block with the good signature is
    // gone too.
    EXPECT_EQ(without.value()["input"].size(), 2u);
}

// Only the boolean true marks an error; the string "true" does not. Absent or null content gives
// an empty output even for an error, but an empty array still gets the "Tool error: " prefix.
TEST(RequestConversion, ToolResultOutputs) {
    const struct {
        const char* block;
        // A plain string while the content is text, and an array of parts once an image is
        // present, so the expected value has to be JSON. Text blocks are joined by newlines with
        // the prefix as a line of its own: "x" and "y" become "Tool error: \nx\ny".
        json output;
    } cases[] = {
        {R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":"boom"})", "Tool error: boom"},
        {R"({"type":"tool_result","tool_use_id":"t","is_error":"true","content":"boom"})", "boom"},
        {R"({"type":"tool_result","tool_use_id":"t","is_error":true})", ""},
        {R"({"type":"tool_result","tool_use_id":"t","content":null})", ""},
        {R"({"type":"tool_result","tool_use_id":"t","content":[]})", ""},
        {R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[]})", "Tool error: "},
        {R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})",
         "x\ny"},
        {R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]})",
         "Tool error: \nx\ny"},
        {R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]})",
         json::parse(R"([{"text":"Tool error: ","type":"input_text"},
                         {"image_url":"data:image/png;base64,AA","type":"input_image"}])")},
    };
    for (const auto& c : cases) {
        const json body = convert_ok(
            request_with(std::string(R"({"messages":[{"role":"user","content":[)") + c.block + "]}]}"));
        // The tool result is the sole block of the sole message, so its output is the first input
        // item.
        EXPECT_EQ(body["input"][0]["output"], c.output) << c.block;
    }
}

// System text is kept as written, outer spaces included, unless it is blank, which gives an empty
// string. System and developer messages are trimmed, including the ideographic space U+3000, and
// joined by a blank line: " S " and "dev" give " S \n\ndev".
TEST(RequestConversion, InstructionsFromSystemAndMessages) {
    const struct {
        // Text blocks within one system value are joined by a single newline. System or developer
        // messages with unusable content, such as 5, an image or blanks, are skipped rather than
        // refused, and one placed after the user's message still counts.
        const char* patch;
        const char* instructions;
    } cases[] = {
        {R"({"system":"  Be brief.  "})", "  Be brief.  "},
        {R"({"system":"   "})", ""},
        {R"({"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb"},
        {R"({"system":[]})", ""},
        {R"({"system":null})", ""},
        {R"({"system":" S ","messages":[{"role":"developer","content":"\u3000 dev \n"},{"role":"user","content":"hi"}]})",
         " S \n\ndev"},
        {R"({"messages":[{"role":"system","content":[{"type":"text","text":"one"}]},{"role":"developer","content":5},
                         {"role":"system","content":[{"type":"image"}]},{"role":"system","content":"  "},
                         {"role":"user","content":"hi"},{"role":"developer","content":"two"}]})",
         "one\n\ntwo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert_ok(request_with(c.patch))["instructions"], c.instructions) << c.patch;
    }
}

TEST(RequestConversion, ToolsToolChoiceAndOutputFormat) {
    // Both a missing type and "custom" mean a function tool. The name in tool_choice must be
    // present but may be empty, unlike the name of a tool definition.
    const json body = convert_ok(request_with(R"({
        "tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object","properties":{}}},
                 {"type":"custom","name":"x-1","description":7,"input_schema":{}}],
        "tool_choice":{"type":"tool","name":"","disable_parallel_tool_use":true},
        "output_config":{"effort":"low","format":{"type":"json_schema","schema":{}}}})"));
    // A description that is not a string becomes an empty one instead of causing a refusal, and
    // the input schema is passed on as parameters.
    EXPECT_EQ(body["tools"], json::parse(R"([
        {"description":"Weather","name":"get_weather","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"},
        {"description":"","name":"x-1","parameters":{},"strict":false,"type":"function"}])"));
    EXPECT_EQ(body["tool_choice"], json::parse(R"({"name":"","type":"function"})"));
    // The flag is inverted: disabling parallel use writes false. The loop below shows that without
    // the flag the member is left out, which leaves the choice to the upstream.
    EXPECT_EQ(body["parallel_tool_calls"], false);
    // The request names no schema, so the fixed name "response" is filled in and strict is set to
    // true, whereas tools are written with strict false.
    EXPECT_EQ(
        body["text"],
        json::parse(R"({"format":{"name":"response","schema":{},"strict":true,"type":"json_schema"}})"));

    const struct {
        const char* choice;
        // The words differ between the two APIs for one mode: "any" is written as "required",
        // while "auto" and "none" stay the same.
        json written;
    } choices[] = {
        {R"({"type":"auto"})", "auto"}, {R"({"type":"none"})", "none"}, {R"({"type":"any"})", "required"}};
    for (const auto& c : choices) {
        const json converted = convert_ok(request_with(std::string(R"({"tool_choice":)") + c.choice + "}"));
        EXPECT_EQ(converted["tool_choice"], c.written);
        EXPECT_FALSE(converted.contains("parallel_tool_calls"));
    }
}

}  // namespace
}  // namespace varnel::bridge
