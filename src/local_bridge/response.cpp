#include "local_bridge/response.hpp"

#include <algorithm>
#include <cstdint>

#include "local_bridge/failure.hpp"
#include "local_bridge/json_text.hpp"

namespace varnel::bridge {

namespace {

constexpr const char* generation_incomplete = "上游生成未完成，请检查模型、额度或网络后手动重试。";

// With `blocks` null the output is only checked, exactly as strictly, and nothing is built.
base::Status message_item_blocks(const nlohmann::json& item, nlohmann::json* blocks) {
    const nlohmann::json* content = member(item, "content");
    if (content == nullptr || !content->is_array()) return upstream_unusable("Responses 消息格式无效。");
    for (const auto& part : *content) {
        const std::string* type = text_member(part, "type");
        if (type != nullptr && *type == "output_text") {
            const std::string* text = text_member(part, "text");
            if (text == nullptr) return upstream_unusable("Responses 文本格式无效。");
            if (blocks != nullptr) blocks->push_back({{"text", *text}, {"type", "text"}});
        } else if (type != nullptr && *type == "refusal") {
            const std::string* refusal = text_member(part, "refusal");
            if (blocks != nullptr) {
                blocks->push_back(
                    {{"text", refusal != nullptr ? *refusal : "Request refused."}, {"type", "text"}});
            }
        } else {
            return upstream_unusable("Responses 返回了本地转换尚不支持的消息内容。");
        }
    }
    return {};
}

base::Status function_call_block(const nlohmann::json& item, nlohmann::json* blocks) {
    const std::string* arguments = text_member(item, "arguments");
    if (arguments == nullptr) return upstream_unusable("工具参数无效。");
    std::optional<nlohmann::json> input;
    if (blocks != nullptr) {
        input = parse_json_text(*arguments);
        if (!input) return upstream_unusable("上游工具参数不是有效 JSON。");
        if (!input->is_object()) return upstream_unusable("上游工具参数必须是 JSON 对象。");
    } else {
        const JsonTextKind kind = classify_json_text(*arguments);
        if (kind == JsonTextKind::invalid) return upstream_unusable("上游工具参数不是有效 JSON。");
        if (kind != JsonTextKind::object) return upstream_unusable("上游工具参数必须是 JSON 对象。");
    }
    const std::string* call_id = text_member(item, "call_id");
    if (call_id == nullptr || call_id->empty()) return upstream_unusable("上游工具缺少 call_id。");
    const std::string* name = text_member(item, "name");
    if (name == nullptr || name->empty()) return upstream_unusable("上游工具缺少 name。");
    if (blocks == nullptr) return {};
    nlohmann::json block = nlohmann::json::object();
    block["id"] = *call_id;
    block["input"] = std::move(*input);
    block["name"] = *name;
    block["type"] = "tool_use";
    blocks->push_back(std::move(block));
    return {};
}

bool has_block_of_type(const nlohmann::json& blocks, std::string_view wanted) {
    return std::any_of(blocks.begin(), blocks.end(), [&](const nlohmann::json& block) {
        const std::string* type = text_member(block, "type");
        return type != nullptr && *type == wanted;
    });
}

base::Status convert_output(const nlohmann::json& response, const ThinkingSignatureContext* context,
                            nlohmann::json* blocks) {
    const nlohmann::json* output = member(response, "output");
    if (output == nullptr || !output->is_array())
        return upstream_unusable("Responses 响应缺少 output 数组。");
    for (const nlohmann::json& item : *output) {
        const std::string* type = text_member(item, "type");
        if (type != nullptr && *type == "message") {
            base::Status converted = message_item_blocks(item, blocks);
            if (!converted) return converted;
        } else if (type != nullptr && *type == "function_call") {
            base::Status converted = function_call_block(item, blocks);
            if (!converted) return converted;
        } else if (type != nullptr && *type == "reasoning") {
            if (blocks == nullptr) continue;
            std::optional<std::string> signature = make_thinking_signature(item, context);
            if (signature) {
                blocks->push_back(
                    {{"signature", std::move(*signature)}, {"thinking", ""}, {"type", "thinking"}});
            }
        } else {
            return upstream_unusable("Responses 返回了本地转换尚不支持的输出类型。");
        }
    }
    return {};
}

}  // namespace

base::Result<nlohmann::json> responses_to_message_content(const nlohmann::json& response,
                                                          const ThinkingSignatureContext* context) {
    nlohmann::json blocks = nlohmann::json::array();
    base::Status converted = convert_output(response, context, &blocks);
    if (!converted) return std::move(converted).error();
    return blocks;
}

base::Status check_responses_content(const nlohmann::json& response) {
    return convert_output(response, nullptr, nullptr);
}

base::Result<std::string> responses_stop_reason(const nlohmann::json& response, bool has_tool_use) {
    const std::string* status = text_member(response, "status");
    if (status != nullptr && *status == "completed")
        return std::string(has_tool_use ? "tool_use" : "end_turn");
    if (status != nullptr && *status == "incomplete") {
        const nlohmann::json* details = member(response, "incomplete_details");
        const std::string* reason = details != nullptr ? text_member(*details, "reason") : nullptr;
        if (reason != nullptr && *reason == "max_output_tokens") return std::string("max_tokens");
    }
    return upstream_unusable(generation_incomplete);
}

nlohmann::json responses_usage_to_message_usage(const nlohmann::json& response) {
    const nlohmann::json* usage = member(response, "usage");
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cached = 0;
    if (usage != nullptr) {
        input = non_negative_integer(member(*usage, "input_tokens")).value_or(0);
        output = non_negative_integer(member(*usage, "output_tokens")).value_or(0);
        const nlohmann::json* details = member(*usage, "input_tokens_details");
        if (details != nullptr) cached = non_negative_integer(member(*details, "cached_tokens")).value_or(0);
    }
    cached = std::min(cached, input);
    nlohmann::json result = nlohmann::json::object();
    result["cache_creation_input_tokens"] = 0;
    result["cache_read_input_tokens"] = cached;
    result["input_tokens"] = input - cached;
    result["output_tokens"] = output;
    return result;
}

base::Result<nlohmann::json> assemble_message_answer(std::string_view upstream_body,
                                                     const std::string& client_model,
                                                     const ThinkingSignatureContext* context) {
    std::optional<nlohmann::json> response = parse_json_text(upstream_body);
    if (!response) return upstream_unusable("上游没有返回有效的 Responses JSON。");
    auto content = responses_to_message_content(*response, context);
    if (!content) return std::move(content).error();
    const bool has_tool_use = has_block_of_type(*content, "tool_use");
    auto stop_reason = responses_stop_reason(*response, has_tool_use);
    if (!stop_reason) return std::move(stop_reason).error();
    if (!has_tool_use && !has_block_of_type(*content, "text") && *stop_reason != "max_tokens") {
        return upstream_unusable("上游没有返回可用内容。");
    }

    nlohmann::json answer = nlohmann::json::object();
    answer["content"] = std::move(content).value();
    const std::string* id = text_member(*response, "id");
    answer["id"] = id != nullptr ? *id : std::string("msg_varnel");
    answer["model"] = client_model;
    answer["role"] = "assistant";
    answer["stop_reason"] = std::move(stop_reason).value();
    answer["stop_sequence"] = nullptr;
    answer["type"] = "message";
    answer["usage"] = responses_usage_to_message_usage(*response);
    return answer;
}

}  // namespace varnel::bridge
