#include "bridge_support/gateway_script.hpp"

namespace varnel::testing::gateway {
namespace {

using nlohmann::json;

std::string sse_event(const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

std::vector<std::string> split(const std::string& text, std::size_t piece) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(text.substr(at, piece));
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

json usage() {
    return {{"input_tokens", 12}, {"output_tokens", 7}, {"input_tokens_details", {{"cached_tokens", 2}}}};
}

}  // namespace

json messages_answer(const std::string& model, const std::string& text) {
    return {{"id", "msg_fake"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", json::array({{{"type", "text"}, {"text", text}}})},
            {"stop_reason", "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
}

FakeAnswer messages_json(const std::string& model, const std::string& text) {
    return FakeAnswer::json(200, messages_answer(model, text));
}

std::vector<FakeChunk> messages_event_chunks(const std::string& model, const std::string& text) {
    json start = messages_answer(model, "");
    start["content"] = json::array();
    start["stop_reason"] = nullptr;
    std::vector<FakeChunk> chunks;
    chunks.push_back({sse_event("message_start", {{"type", "message_start"}, {"message", start}})});
    chunks.push_back(
        {sse_event("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}})});
    for (const std::string& piece : split(text, 4)) {
        chunks.push_back(
            {sse_event("content_block_delta", {{"type", "content_block_delta"},
                                               {"index", 0},
                                               {"delta", {{"type", "text_delta"}, {"text", piece}}}})});
    }
    chunks.push_back({sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})});
    chunks.push_back(
        {sse_event("message_delta", {{"type", "message_delta"},
                                     {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                     {"usage", {{"output_tokens", 5}}}})});
    chunks.push_back({sse_event("message_stop", {{"type", "message_stop"}})});
    return chunks;
}

FakeAnswer messages_stream(const std::string& model, const std::string& text) {
    return FakeAnswer::event_stream(messages_event_chunks(model, text));
}

json text_item(const std::string& text) {
    return {{"type", "message"},
            {"id", "msg_item"},
            {"role", "assistant"},
            {"status", "completed"},
            {"content",
             json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
}

json tool_item(const std::string& call_id, const std::string& name, const std::string& arguments) {
    return {{"type", "function_call"}, {"id", "fc_item"},      {"call_id", call_id}, {"name", name},
            {"arguments", arguments},  {"status", "completed"}};
}

json reasoning_item(const std::string& id, const std::string& encrypted_content) {
    return {{"type", "reasoning"},
            {"id", id},
            {"summary", json::array()},
            {"encrypted_content", encrypted_content}};
}

json response_object(const json& output, const std::string& status) {
    json response = {{"id", "resp_fake"}, {"object", "response"}, {"status", status},
                     {"output", output},  {"usage", usage()},     {"model", "upstream-model"}};
    if (status == "incomplete") response["incomplete_details"] = {{"reason", "max_output_tokens"}};
    return response;
}

FakeAnswer responses_json(const json& output, const std::string& status) {
    return FakeAnswer::json(200, response_object(output, status));
}

std::vector<json> responses_events(const json& output, const std::string& final_type, std::size_t piece) {
    std::vector<json> events;
    events.push_back(
        {{"type", "response.created"}, {"response", response_object(json::array(), "in_progress")}});
    for (std::size_t index = 0; index < output.size(); ++index) {
        const json& item = output[index];
        const std::string type = item.value("type", "");
        json added = item;
        if (type == "message") added["content"] = json::array();
        if (type == "function_call") added["arguments"] = "";
        if (type == "reasoning") added.erase("encrypted_content");
        events.push_back({{"type", "response.output_item.added"}, {"output_index", index}, {"item", added}});
        if (type == "message") {
            const std::string text = item["content"][0]["text"];
            for (const std::string& delta : split(text, piece)) {
                events.push_back({{"type", "response.output_text.delta"},
                                  {"output_index", index},
                                  {"content_index", 0},
                                  {"delta", delta}});
            }
            events.push_back({{"type", "response.output_text.done"},
                              {"output_index", index},
                              {"content_index", 0},
                              {"text", text}});
        }
        if (type == "function_call") {
            const std::string arguments = item["arguments"];
            for (const std::string& delta : split(arguments, piece)) {
                events.push_back({{"type", "response.function_call_arguments.delta"},
                                  {"output_index", index},
                                  {"delta", delta}});
            }
            events.push_back({{"type", "response.function_call_arguments.done"},
                              {"output_index", index},
                              {"arguments", arguments}});
        }
        events.push_back({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
    }
    std::string status = "completed";
    if (final_type == "response.incomplete") status = "incomplete";
    if (final_type == "response.failed") status = "failed";
    events.push_back({{"type", final_type}, {"response", response_object(output, status)}});
    return events;
}

std::vector<FakeChunk> sse_chunks(const std::vector<json>& events, std::chrono::milliseconds delay) {
    std::vector<FakeChunk> chunks;
    for (const json& event : events)
        chunks.push_back({sse_event(event.value("type", "message"), event), delay});
    return chunks;
}

FakeAnswer responses_stream(const std::vector<json>& events, std::chrono::milliseconds delay) {
    return FakeAnswer::event_stream(sse_chunks(events, delay));
}

}  // namespace varnel::testing::gateway
