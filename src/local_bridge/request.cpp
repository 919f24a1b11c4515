/*
 * Converts a Messages API request into the body of a Responses API request, or refuses it with a
 * message. The main function checks the limits first, then walks the messages in order: a content
 * block either joins the pending parts of its message or becomes an input item of its own. Pending
 * parts are flushed before such an item, so the input keeps the order of the conversation. System
 * text from the request and from system or developer messages is gathered into the instructions.
 * Tools, tool choice and output format go into the same body last, and a refusal there discards
 * it.
 */
#include "local_bridge/request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "local_bridge/failure.hpp"
#include "local_bridge/json_text.hpp"
#include "util/text.hpp"

namespace varnel::bridge {

namespace {

constexpr const char* unsupported_block =
    "本地转换暂不支持此消息块；文件或内置工具请改用支持该能力的模型入口。";
constexpr std::string_view tool_error_prefix = "Tool error: ";
constexpr std::uint64_t max_output_tokens_limit = 1'000'000;
constexpr std::size_t max_tool_name = 64;

nlohmann::json input_text_part(const std::string& text) {
    // nlohmann reads a list made up of pairs that each start with a string as an object, not as an
    // array of arrays.
    return {{"text", text}, {"type", "input_text"}};
}

// Flushes the pending content parts of a message as one message item.
void push_input_message(nlohmann::json& input, const char* role, nlohmann::json& parts) {
    // Without this, a message that opens with a tool call would first produce an item with empty
    // content.
    if (parts.empty()) return;
    nlohmann::json item = nlohmann::json::object();
    item["content"] = std::move(parts);
    item["role"] = role;
    input.push_back(std::move(item));
    // The move above emptied the list; a fresh array lets the caller go on gathering parts for the
    // same message.
    parts = nlohmann::json::array();
}

std::vector<std::string> collect_text_parts(const nlohmann::json& parts) {
    std::vector<std::string> texts;
    for (const auto& part : parts) {
        // Parts without text, such as images, are passed over.
        const std::string* text = text_member(part, "text");
        if (text != nullptr) texts.push_back(*text);
    }
    return texts;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(pieces[i]);
    }
    return out;
}

// Gives a plain string when the result holds text alone, and an array of parts as soon as it holds
// an image. An error is marked by a prefix in the text: is_error with "not found" becomes "Tool
// error: not found".
base::Result<nlohmann::json> tool_result_output(const nlohmann::json& block) {
    const nlohmann::json* is_error = member(block, "is_error");
    // Only the JSON value true counts; the number 1 or the string "true" does not compare equal to
    // it.
    const bool error = is_error != nullptr && *is_error == true;
    const nlohmann::json* content = member(block, "content");
    // Missing or null content is a valid, empty result and not a refusal.
    if (content == nullptr || content->is_null()) return nlohmann::json("");
    if (content->is_string()) {
        return nlohmann::json((error ? std::string(tool_error_prefix) : std::string()) +
                              content->get_ref<const std::string&>());
    }
    if (!content->is_array()) return request_refused("工具结果 content 格式无效。");

    nlohmann::json parts = nlohmann::json::array();
    // In a list the prefix is a part of its own, so the join below puts a line break after it: an
    // error with the texts "a" and "b" gives "Tool error: \na\nb".
    if (error) parts.push_back(input_text_part(std::string(tool_error_prefix)));
    bool only_text = true;
    for (const auto& element : *content) {
        const std::string* type = text_member(element, "type");
        if (type != nullptr && *type == "text") {
            const std::string* text = text_member(element, "text");
            if (text == nullptr) return request_refused("工具文本缺少 text。");
            parts.push_back(input_text_part(*text));
        } else if (type != nullptr && *type == "image") {
            auto image = image_block_to_input_image(element);
            if (!image) return std::move(image).error();
            parts.push_back(std::move(image).value());
            only_text = false;
        } else {
            return request_refused("工具结果包含本地转换尚不支持的内容类型。");
        }
    }
    // A string cannot carry an image, so one image keeps the whole list as parts. An empty list
    // without an error joins to an empty string.
    if (only_text) return nlohmann::json(join(collect_text_parts(parts), "\n"));
    return parts;
}

base::Status append_tool_use(const nlohmann::json& block, nlohmann::json& input) {
    const std::string* id = text_member(block, "id");
    if (id == nullptr || id->empty()) return request_refused("工具调用缺少 id。");
    const std::string* name = text_member(block, "name");
    if (name == nullptr || name->empty()) return request_refused("工具调用缺少 name。");
    const nlohmann::json* arguments = member(block, "input");
    // An empty object passes, so a tool without arguments can still be called.
    if (arguments == nullptr || !arguments->is_object()) return request_refused("工具调用缺少 input 对象。");
    // The Responses format carries arguments as JSON text inside a string, not as an object:
    // {"path":"a"} is sent as the characters of that object.
    std::optional<std::string> arguments_text = dump_compact(*arguments);
    if (!arguments_text) return request_refused("工具参数无效。");
    nlohmann::json item = nlohmann::json::object();
    item["arguments"] = std::move(*arguments_text);
    // The id is copied unchanged, and append_tool_result does the same with tool_use_id. That
    // equality is what ties a result to its call.
    item["call_id"] = *id;
    item["name"] = *name;
    item["type"] = "function_call";
    input.push_back(std::move(item));
    return {};
}

base::Status append_tool_result(const nlohmann::json& block, nlohmann::json& input) {
    const std::string* tool_use_id = text_member(block, "tool_use_id");
    if (tool_use_id == nullptr || tool_use_id->empty()) return request_refused("工具结果缺少 tool_use_id。");
    // Converted before the item is built, so a refused result adds nothing to the input.
    auto output = tool_result_output(block);
    if (!output) return std::move(output).error();
    nlohmann::json item = nlohmann::json::object();
    item["call_id"] = *tool_use_id;
    item["output"] = std::move(output).value();
    item["type"] = "function_call_output";
    input.push_back(std::move(item));
    return {};
}

// Handles one block. Text and images collect in parts, while tool calls, tool results and verified
// reasoning go straight into input after a flush. An assistant message of text, tool_use, text
// therefore becomes three items: message, function_call, message.
base::Status convert_block(const nlohmann::json& block, bool is_user, const char* role, nlohmann::json& parts,
                           nlohmann::json& input, const ThinkingSignatureContext* context) {
    const std::string* type = text_member(block, "type");
    if (type == nullptr) return request_refused(unsupported_block);
    if (*type == "text") {
        const std::string* text = text_member(block, "text");
        if (text == nullptr) return request_refused("文本块缺少 text。");
        parts.push_back(input_text_part(*text));
    } else if (*type == "image" && is_user) {
        auto image = image_block_to_input_image(block);
        if (!image) return std::move(image).error();
        parts.push_back(std::move(image).value());
    } else if (*type == "tool_use" && !is_user) {
        // Text that came before the call has to be placed before it in the input.
        push_input_message(input, role, parts);
        return append_tool_use(block, input);
    } else if (*type == "thinking" && !is_user) {
        // A block that yields no reasoning item is dropped without an error. Since no flush
        // happens then, the text on both sides of it stays in one message.
        std::optional<nlohmann::json> reasoning = verify_thinking_signature(block, context);
        if (reasoning) {
            push_input_message(input, role, parts);
            input.push_back(std::move(*reasoning));
        }
    } else if (*type == "redacted_thinking" && !is_user) {
        // Nothing upstream can read it back.
    } else if (*type == "tool_result" && is_user) {
        push_input_message(input, role, parts);
        return append_tool_result(block, input);
    } else {
        // Also reached by known types in the wrong role, such as an image from the assistant or a
        // tool_use from the user.
        return request_refused(unsupported_block);
    }
    return {};
}

base::Status convert_conversation_message(const nlohmann::json& message, bool is_user, nlohmann::json& input,
                                          const ThinkingSignatureContext* context) {
    const char* role = is_user ? "user" : "assistant";
    const nlohmann::json* content = member(message, "content");
    nlohmann::json parts = nlohmann::json::array();
    if (content != nullptr && content->is_string()) {
        parts.push_back(input_text_part(content->get_ref<const std::string&>()));
    } else if (content != nullptr && content->is_array()) {
        for (const auto& block : *content) {
            base::Status converted = convert_block(block, is_user, role, parts, input, context);
            // Items from earlier blocks may already be in input by now; the caller gives up the
            // whole request, so they go no further.
            if (!converted) return converted;
        }
    } else {
        return request_refused("messages.content 格式无效。");
    }
    // Sends what was gathered after the last separate item. A message with an empty content array
    // adds nothing at all.
    push_input_message(input, role, parts);
    return {};
}

bool valid_tool_name(const std::string& name) {
    if (name.empty() || name.size() > max_tool_name) return false;
    for (const char c : name) {
        // Plain ASCII ranges keep the test independent of the locale and refuse the bytes of
        // multi-byte characters. The size limit, counted in bytes, is thus also a limit in
        // characters: 64 pass, 65 do not.
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

base::Status convert_tools(const nlohmann::json& request, nlohmann::json& body) {
    const nlohmann::json* tools = member(request, "tools");
    if (tools == nullptr || tools->is_null()) return {};
    if (!tools->is_array()) return request_refused("tools 必须是数组。");
    // An empty list leaves the member out of the body instead of sending an empty array.
    if (tools->empty()) return {};
    nlohmann::json converted = nlohmann::json::array();
    for (const auto& tool : *tools) {
        const std::string* type = text_member(tool, "type");
        // A tool without a type counts as a custom one.
        if (type != nullptr && *type != "custom") {
            return request_refused("本地转换仅支持自定义函数工具，暂不支持 Anthropic 内置服务端工具。");
        }
        const std::string* name = text_member(tool, "name");
        if (name == nullptr || !valid_tool_name(*name)) {
            return request_refused("工具名称须为不超过 64 字符的英文、数字、下划线或横线。");
        }
        const nlohmann::json* schema = member(tool, "input_schema");
        if (schema == nullptr || !schema->is_object()) return request_refused("工具缺少 input_schema。");
        const std::string* description = text_member(tool, "description");
        nlohmann::json function = nlohmann::json::object();
        function["description"] = description != nullptr ? *description : std::string();
        function["name"] = *name;
        function["parameters"] = *schema;
        // Strict mode accepts only a narrower form of schema, with every property required and no
        // additional ones. The client's schema is passed on unchanged, so it is switched off here.
        function["strict"] = false;
        function["type"] = "function";
        converted.push_back(std::move(function));
    }
    // Set after the loop, so a refused tool never leaves a partial list in the body.
    body["tools"] = std::move(converted);
    return {};
}

// Maps the choice by its type: auto and none keep their names, any becomes "required", and tool
// becomes an object naming the function. A missing or null choice writes nothing, and its parallel
// flag is not looked at.
base::Status convert_tool_choice(const nlohmann::json& request, nlohmann::json& body) {
    const nlohmann::json* choice = member(request, "tool_choice");
    if (choice == nullptr || choice->is_null()) return {};
    const std::string* type = text_member(*choice, "type");
    if (type == nullptr) return request_refused("tool_choice 格式无效。");
    if (*type == "auto" || *type == "none") {
        body["tool_choice"] = *type;
    } else if (*type == "any") {
        body["tool_choice"] = "required";
    } else if (*type == "tool") {
        const std::string* name = text_member(*choice, "name");
        if (name == nullptr) return request_refused("tool_choice 缺少 name。");
        body["tool_choice"] = {{"name", *name}, {"type", "function"}};
    } else {
        return request_refused("tool_choice 格式无效。");
    }
    const nlohmann::json* disable_parallel = member(*choice, "disable_parallel_tool_use");
    // Written only to switch parallel calls off; in other cases the member is left out and the
    // upstream default applies.
    if (disable_parallel != nullptr && *disable_parallel == true) body["parallel_tool_calls"] = false;
    return {};
}

base::Status convert_output_format(const nlohmann::json& request, nlohmann::json& body) {
    const nlohmann::json* config = member(request, "output_config");
    // A config that is missing or not an object is ignored, whereas a format that is present but
    // not a JSON schema is refused below.
    if (config == nullptr || !config->is_object()) return {};
    const nlohmann::json* format = member(*config, "format");
    if (format == nullptr || format->is_null()) return {};
    const std::string* type = text_member(*format, "type");
    const nlohmann::json* schema = member(*format, "schema");
    if (type == nullptr || *type != "json_schema" || schema == nullptr || !schema->is_object()) {
        return request_refused("不支持此结构化输出格式。");
    }
    nlohmann::json text_format = nlohmann::json::object();
    // The Responses format wants a name for the schema, and none is read from the request, so a
    // fixed one is used.
    text_format["name"] = "response";
    text_format["schema"] = *schema;
    text_format["strict"] = true;
    text_format["type"] = "json_schema";
    // The double braces make an object with one member; single braces would make an array of two
    // values.
    body["text"] = {{"format", std::move(text_format)}};
    return {};
}

}  // namespace

// Takes a string as it is or joins text blocks with line breaks; one block of another type refuses
// the whole value. Used for the request's system member and for system messages, which treat a
// refusal differently.
base::Result<std::string> system_to_instructions(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return request_refused("system 必须是文本或文本块。");
    std::vector<std::string> texts;
    for (const auto& element : value) {
        const std::string* type = text_member(element, "type");
        if (type == nullptr || *type != "text")
            return request_refused("本地转换暂不支持此 system 内容类型。");
        const std::string* text = text_member(element, "text");
        if (text == nullptr) return request_refused("文本块缺少 text。");
        texts.push_back(*text);
    }
    return join(texts, "\n");
}

base::Result<nlohmann::json> image_block_to_input_image(const nlohmann::json& block) {
    static constexpr std::array<std::string_view, 4> media_types = {"image/png", "image/jpeg", "image/gif",
                                                                    "image/webp"};
    const nlohmann::json* source = member(block, "source");
    // A missing source gives a null type, which the base64 test below refuses.
    const std::string* source_type = source != nullptr ? text_member(*source, "type") : nullptr;
    if (source_type != nullptr && *source_type == "url") {
        // Remote images get their own message, telling the client what to send instead.
        return request_refused("本地转换不代抓取远程图片，请使用 base64 图片。");
    }
    if (source_type == nullptr || *source_type != "base64")
        return request_refused("本地转换暂不支持此图片来源。");
    const std::string* media_type = text_member(*source, "media_type");
    if (media_type == nullptr) return request_refused("图片缺少 media_type。");
    // The comparison is exact, so "image/jpg" or "IMAGE/PNG" is refused.
    if (std::find(media_types.begin(), media_types.end(), *media_type) == media_types.end()) {
        return request_refused("图片格式不受支持。");
    }
    const std::string* data = text_member(*source, "data");
    if (data == nullptr || data->empty()) return request_refused("图片数据为空。");
    std::string url;
    // 5 is the length of "data:" and 8 that of ";base64,". For image/png with four characters of
    // data this reserves 5 + 9 + 8 + 4 = 26, the exact final length, so large images are appended
    // without growing the string again.
    url.reserve(5 + media_type->size() + 8 + data->size());
    url.append("data:").append(*media_type).append(";base64,").append(*data);
    return nlohmann::json{{"image_url", std::move(url)}, {"type", "input_image"}};
}

base::Result<nlohmann::json> messages_to_responses_request(const nlohmann::json& request,
                                                           const std::string& model, bool stream,
                                                           const ThinkingSignatureContext* context) {
    if (!request.is_object()) return request_refused("请求必须是 JSON 对象。");
    const std::optional<std::uint64_t> max_tokens = non_negative_integer(member(request, "max_tokens"));
    // Both ends are allowed: 1 and 1000000 pass, 0 and 1000001 are refused.
    if (!max_tokens || *max_tokens < 1 || *max_tokens > max_output_tokens_limit) {
        return request_refused("max_tokens 必须为正整数。");
    }
    const nlohmann::json* stop_sequences = member(request, "stop_sequences");
    // Null and an empty array ask for no stop sequence, so they pass; other values are refused,
    // not silently dropped.
    if (stop_sequences != nullptr && !stop_sequences->is_null() &&
        !(stop_sequences->is_array() && stop_sequences->empty())) {
        return request_refused("Responses 本地转换不支持 stop_sequences；请移除此参数。");
    }
    const nlohmann::json* messages = member(request, "messages");
    if (messages == nullptr || !messages->is_array() || messages->empty()) {
        return request_refused("messages 不能为空。");
    }

    nlohmann::json input = nlohmann::json::array();
    std::vector<std::string> message_system_texts;
    for (const auto& message : *messages) {
        const std::string* role = text_member(message, "role");
        // A message without a role is skipped, as is one whose role matches neither branch below.
        if (role == nullptr) continue;
        if (*role == "user" || *role == "assistant") {
            base::Status converted = convert_conversation_message(message, *role == "user", input, context);
            if (!converted) return std::move(converted).error();
        } else if (*role == "system" || *role == "developer") {
            const nlohmann::json* content = member(message, "content");
            // Missing content is passed on as null, which the helper refuses and the next line
            // then skips.
            auto text = system_to_instructions(content != nullptr ? *content : nlohmann::json());
            // A system message that cannot be read is left out, while an unreadable system member
            // of the request ends the conversion further down.
            if (!text) continue;
            const std::string_view trimmed = util::trim(*text);
            // The view points into text, which ends with this pass of the loop, so emplace_back
            // has to make a string of its own.
            if (!trimmed.empty()) message_system_texts.emplace_back(trimmed);
        }
    }
    // Happens, for example, when the request holds system messages alone.
    if (input.empty()) return request_refused("消息没有可转换的内容。");

    nlohmann::json body = nlohmann::json::object();
    // The model comes from the caller, not from the request's own model member.
    body["model"] = model;
    body["instructions"] = "";
    body["input"] = std::move(input);
    body["max_output_tokens"] = *max_tokens;
    body["store"] = false;
    body["stream"] = stream;
    // With store set to false the upstream keeps no reasoning between turns, so it is asked to
    // hand it back in encrypted form.
    body["include"] = nlohmann::json::array({"reasoning.encrypted_content"});

    std::vector<std::string> pieces;
    const nlohmann::json* system = member(request, "system");
    if (system != nullptr && !system->is_null()) {
        auto text = system_to_instructions(*system);
        if (!text) return std::move(text).error();
        // Trimming only decides whether there is text; the request's system text itself keeps its
        // outer spaces, unlike that of the messages.
        if (!util::trim(*text).empty()) pieces.push_back(std::move(text).value());
    }
    // The request's system text comes first, then the message texts in their order: "A" and a
    // later " B " give "A", an empty line and "B".
    pieces.insert(pieces.end(), message_system_texts.begin(), message_system_texts.end());
    if (!pieces.empty()) body["instructions"] = join(pieces, "\n\n");

    base::Status step = convert_tools(request, body);
    if (!step) return std::move(step).error();
    step = convert_tool_choice(request, body);
    if (!step) return std::move(step).error();
    step = convert_output_format(request, body);
    if (!step) return std::move(step).error();
    return body;
}

}  // namespace varnel::bridge
