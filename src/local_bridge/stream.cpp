/*
 * Turns upstream response events into the frames of a message stream. Two entry points, one for
 * parsed JSON events and one for deltas already taken apart, share the same state and put
 * message_start before the first event's frames. Blocks are found by output index and content
 * index, and numbered for the client in the order they were opened. The final response supplies
 * what the deltas left out, closes the remaining blocks and ends the message. Events must be fed
 * in stream order, and none is accepted after completion.
 */
#include "local_bridge/stream.hpp"

#include "local_bridge/failure.hpp"
#include "local_bridge/frames.hpp"
#include "local_bridge/json_text.hpp"
#include "local_bridge/response.hpp"
#include "util/crypto.hpp"

namespace varnel::bridge {

namespace {

constexpr const char* generation_failed = "上游生成失败，请检查模型、额度或网络后手动重试。";

// An index that is missing or not a non-negative integer reads as 0.
std::uint64_t event_index(const nlohmann::json& event, std::string_view key) {
    return non_negative_integer(member(event, key)).value_or(0);
}

bool has_type(const nlohmann::json* item, std::string_view wanted) {
    const std::string* type = item != nullptr ? text_member(*item, "type") : nullptr;
    return type != nullptr && *type == wanted;
}

// The final text of a text part or a text done event: `text` when present, else `refusal`;
// a present value that is not text gives none.
const std::string* final_text_of(const nlohmann::json& value) {
    if (member(value, "text") != nullptr) return text_member(value, "text");
    if (member(value, "refusal") != nullptr) return text_member(value, "refusal");
    return nullptr;
}

base::Result<std::string> message_start_frame(const std::string& client_model) {
    std::optional<std::string> uuid = util::new_uuid_v4_hex();
    if (!uuid) return upstream_unusable(generation_failed);
    nlohmann::json message = nlohmann::json::object();
    message["content"] = nlohmann::json::array();
    message["id"] = "msg_" + *uuid;
    message["model"] = client_model;
    message["role"] = "assistant";
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["type"] = "message";
    // The message opens with zero counts; complete() sends the usage taken from the final response
    // in message_delta.
    message["usage"] = {{"input_tokens", 0}, {"output_tokens", 0}};
    return write_sse_frame("message_start", {{"message", std::move(message)}, {"type", "message_start"}});
}

}  // namespace

StreamConverter::StreamConverter(std::string client_model,
                                 std::optional<ThinkingSignatureContext> signature_context)
    : client_model_(std::move(client_model)), signature_context_(std::move(signature_context)) {}

StreamConverter new_stream_converter(std::string client_model,
                                     std::optional<ThinkingSignatureContext> signature_context) {
    return StreamConverter(std::move(client_model), std::move(signature_context));
}

base::Result<std::vector<std::string>> StreamConverter::convert_responses_event(const nlohmann::json& event) {
    if (completed_) return upstream_unusable("上游在完成后继续发送事件。");
    Frames frames;
    if (!started_) {
        started_ = true;
        auto start = message_start_frame(client_model_);
        if (!start) return std::move(start).error();
        frames.add(std::move(start).value());
    }
    base::Status converted = dispatch(event, frames);
    // Frames already gathered for this event, even message_start, are dropped here: the caller
    // gets either the frames or the error.
    if (!converted) return std::move(converted).error();
    return frames.to_vector();
}

// Handles a delta without a JSON event, with the same steps as dispatch(). The caller's `frames`
// is cleared first, so it holds this event's frames only.
base::Status StreamConverter::convert_delta_event(const DeltaEvent& event, Frames& frames) {
    frames.clear();
    if (completed_) return upstream_unusable("上游在完成后继续发送事件。");
    if (!started_) {
        started_ = true;
        auto start = message_start_frame(client_model_);
        if (!start) return std::move(start).error();
        frames.add(std::move(start).value());
    }
    // Argument deltas cannot open a block, because its start frame needs a call id and a name that
    // they do not carry. Without an earlier item event the append fails. A tool call has one block
    // per output item, kept under content index 0.
    if (event.kind == DeltaEventKind::tool_arguments) {
        return append_block_delta(event.output_index, 0, event.delta, frames);
    }
    base::Status opened = open_content_block(event.output_index, event.content_index, nullptr, frames);
    if (!opened) return opened;
    return append_block_delta(event.output_index, event.content_index, event.delta, frames);
}

base::Status StreamConverter::dispatch(const nlohmann::json& event, Frames& frames) {
    const std::string* type_text = text_member(event, "type");
    // Events without a type, like those of a type not handled below, give no frames and no error.
    if (type_text == nullptr) return {};
    const std::string& type = *type_text;
    const std::uint64_t output_index = event_index(event, "output_index");
    const std::uint64_t content_index = event_index(event, "content_index");

    if (type == "response.output_text.delta" || type == "response.refusal.delta") {
        // The first delta of a part opens its block, so no separate start event is needed; for
        // later ones this does nothing.
        base::Status opened = open_content_block(output_index, content_index, nullptr, frames);
        if (!opened) return opened;
        const std::string* delta = text_member(event, "delta");
        if (delta == nullptr) return upstream_unusable("文本增量格式无效。");
        return append_block_delta(output_index, content_index, *delta, frames);
    }
    if (type == "response.function_call_arguments.delta") {
        const std::string* delta = text_member(event, "delta");
        if (delta == nullptr) return upstream_unusable("工具增量格式无效。");
        return append_block_delta(output_index, 0, *delta, frames);
    }
    if (type == "response.output_item.added" || type == "response.output_item.done") {
        const nlohmann::json* item = member(event, "item");
        // The added and the done event are treated alike: whichever first brings content that can
        // be signed completes the block.
        if (has_type(item, "reasoning")) return emit_thinking_block(output_index, *item, false, frames);
        if (!has_type(item, "function_call")) return {};
        base::Status opened = open_content_block(output_index, 0, item, frames);
        // An added event only opens the block. A done event also opens it if the added one never
        // came, then closes it with the final arguments.
        if (!opened || type == "response.output_item.added") return opened;
        return close_content_block(output_index, 0, text_member(*item, "arguments"), frames);
    }
    if (type == "response.output_text.done" || type == "response.refusal.done") {
        // Opening here covers a part that had no deltas; the close then sends its final text as
        // one delta.
        base::Status opened = open_content_block(output_index, content_index, nullptr, frames);
        if (!opened) return opened;
        return close_content_block(output_index, content_index, final_text_of(event), frames);
    }
    if (type == "response.function_call_arguments.done") {
        return close_content_block(output_index, 0, text_member(event, "arguments"), frames);
    }
    if (type == "response.completed" || type == "response.incomplete") {
        const nlohmann::json* response = member(event, "response");
        // A missing response is passed on as JSON null, and complete() checks it like any other.
        return complete(response != nullptr ? *response : nlohmann::json(), frames);
    }
    if (type == "response.failed" || type == "error") return upstream_unusable(generation_failed);
    return {};
}

// Call only for a key not yet in the table: a second call would renumber the block and list it
// twice. The number is the count of blocks opened before, so the third block gets 2.
BlockState& StreamConverter::insert_block(const BlockKey& key) {
    BlockState& block = blocks_[key];
    block.block_index = creation_order_.size();
    creation_order_.push_back(key);
    return block;
}

base::Status StreamConverter::open_content_block(std::uint64_t output_index, std::uint64_t content_index,
                                                 const nlohmann::json* item, Frames& frames) {
    const BlockKey key{output_index, content_index};
    const auto existing = blocks_.find(key);
    if (existing != blocks_.end()) {
        // An item stands for a tool call and null for text. A tool call may not reuse the block of
        // a text part, nor text that of a tool call.
        if ((item != nullptr) != existing->second.is_tool) return upstream_unusable("上游事件块类型冲突。");
        return {};
    }
    if (item == nullptr) {
        const BlockState& block = insert_block(key);
        frames.add(text_block_start_frame(block.block_index));
        return {};
    }
    // Kept for the whole message, since the stop reason in complete() depends on it.
    has_tool_use_ = true;
    // Both names are checked before the block is inserted, so a refused call takes no block
    // number.
    const std::string* call_id = text_member(*item, "call_id");
    if (call_id == nullptr || call_id->empty()) return upstream_unusable("工具事件缺少 call_id。");
    const std::string* name = text_member(*item, "name");
    if (name == nullptr || name->empty()) return upstream_unusable("工具事件缺少 name。");
    BlockState& block = insert_block(key);
    block.is_tool = true;
    frames.add(tool_use_block_start_frame(block.block_index, *call_id, *name));
    return {};
}

base::Status StreamConverter::append_block_delta(std::uint64_t output_index, std::uint64_t content_index,
                                                 std::string_view delta, Frames& frames) {
    const auto found = blocks_.find(BlockKey{output_index, content_index});
    if (found == blocks_.end()) return upstream_unusable("工具增量缺少起始事件。");
    BlockState& block = found->second;
    if (block.closed) return upstream_unusable("上游向已关闭的块追加了内容。");
    // The limit counts a block's whole text so far, not one delta, and is checked before
    // appending, so the stored text never exceeds it.
    if (block.accumulated.size() + delta.size() > max_stream_block_bytes) {
        return upstream_unusable("上游内容块超过本地限制。");
    }
    // The text is kept so that the close can compare it with the final text and check a tool's
    // arguments.
    block.accumulated.append(delta);
    append_content_block_delta_frame(frames.add(), block.block_index,
                                     block.is_tool ? DeltaKind::input_json : DeltaKind::text, delta);
    return {};
}

base::Status StreamConverter::close_content_block(std::uint64_t output_index, std::uint64_t content_index,
                                                  const std::string* final_text, Frames& frames) {
    const auto found = blocks_.find(BlockKey{output_index, content_index});
    if (found == blocks_.end()) return upstream_unusable("上游内容块缺失。");
    BlockState& block = found->second;
    // Closing twice is normal: a part closed by its own done event comes up again in the final
    // response. The second close sends nothing and does not compare the text again.
    if (block.closed) return {};
    if (final_text != nullptr) {
        // With nothing streamed, the final text goes out as one delta. Otherwise it must equal the
        // joined deltas: "Hel" and "lo" match a final "Hello" and send nothing more, while a final
        // "Hello!" fails, since text already sent cannot be taken back.
        if (block.accumulated.empty()) {
            base::Status appended = append_block_delta(output_index, content_index, *final_text, frames);
            if (!appended) return appended;
        } else if (block.accumulated != *final_text) {
            return upstream_unusable("上游增量与最终内容不一致。");
        }
    }
    // Arguments arrive in pieces that need not be valid JSON, so they can be judged only here,
    // when complete: {"a":1} passes, [1] is refused.
    if (block.is_tool && classify_json_text(block.accumulated) != JsonTextKind::object) {
        return upstream_unusable("上游工具参数不是有效 JSON 对象。");
    }
    block.closed = true;
    std::string().swap(block.accumulated);  // a closed block never reads its text again
    frames.add(content_block_stop_frame(block.block_index));
    return {};
}

base::Status StreamConverter::emit_thinking_block(std::uint64_t output_index, const nlohmann::json& item,
                                                  bool close, Frames& frames) {
    // Without a signing context nothing could be signed, so reasoning items give no block at all.
    if (!signature_context_) return {};
    const BlockKey key{output_index, 0};
    auto found = blocks_.find(key);
    if (found == blocks_.end()) {
        BlockState& inserted = insert_block(key);
        inserted.is_thinking = true;
        frames.add(thinking_block_start_frame(inserted.block_index));
        found = blocks_.find(key);
    }
    BlockState& block = found->second;
    if (!block.is_thinking) return upstream_unusable("上游推理事件块冲突。");
    if (block.closed) return {};
    if (!block.signature_sent) {
        // An item may not carry its encrypted content yet. Then there is no signature, and the
        // block stays open for a later event or the final response to supply it.
        std::optional<std::string> signature = make_thinking_signature(item, &*signature_context_);
        if (signature) {
            block.signature_sent = true;
            frames.add(content_block_delta_frame(block.block_index, DeltaKind::signature, *signature));
        }
    }
    // The signature is all a thinking block sends, so it closes at once after it. `close` is set
    // by complete(), which ends the block even without a signature.
    if (close || block.signature_sent) return close_content_block(output_index, 0, nullptr, frames);
    return {};
}

base::Status StreamConverter::complete(const nlohmann::json& response, Frames& frames) {
    // Must come first: the code below dereferences `output` and each message's `content` without a
    // null check.
    base::Status validated = check_responses_content(response);
    if (!validated) return validated;

    const nlohmann::json& output = *member(response, "output");
    // The position in `output` serves as the output index, so items already streamed find their
    // own blocks. For example, a message at position 1 with two parts uses the keys (1, 0) and (1,
    // 1); a part never streamed is opened, sent and closed here.
    for (std::uint64_t position = 0; position < output.size(); ++position) {
        const nlohmann::json& item = output[position];
        if (has_type(&item, "reasoning")) {
            base::Status emitted = emit_thinking_block(position, item, true, frames);
            if (!emitted) return emitted;
        } else if (has_type(&item, "function_call")) {
            base::Status step = open_content_block(position, 0, &item, frames);
            if (step) step = close_content_block(position, 0, text_member(item, "arguments"), frames);
            if (!step) return step;
        } else if (has_type(&item, "message")) {
            const nlohmann::json& parts = *member(item, "content");
            for (std::uint64_t part_index = 0; part_index < parts.size(); ++part_index) {
                base::Status step = open_content_block(position, part_index, nullptr, frames);
                if (step)
                    step =
                        close_content_block(position, part_index, final_text_of(parts[part_index]), frames);
                if (!step) return step;
            }
        }
    }
    // Closes blocks that were streamed but not closed by the final output. There is no final text
    // to compare, but a tool's arguments must still be a JSON object. The list is a copy, so
    // closing blocks does not disturb the loop.
    for (const OpenBlock& open : open_block_indices()) {
        base::Status closed = close_content_block(open.output_index, open.content_index, nullptr, frames);
        if (!closed) return closed;
    }

    auto stop_reason = responses_stop_reason(response, has_tool_use_);
    if (!stop_reason) return std::move(stop_reason).error();
    bool usable = false;
    for (const auto& entry : blocks_) usable = usable || !entry.second.is_thinking;
    // Thinking alone is not an answer, so a message with only thinking blocks, or none, fails. The
    // exception is "max_tokens", where the limit can be reached before any text appears.
    if (!usable && *stop_reason != "max_tokens") return upstream_unusable("上游没有返回可用内容。");

    nlohmann::json delta = {{"stop_reason", std::move(stop_reason).value()}, {"stop_sequence", nullptr}};
    frames.add(write_sse_frame("message_delta", {{"delta", std::move(delta)},
                                                 {"type", "message_delta"},
                                                 {"usage", responses_usage_to_message_usage(response)}}));
    frames.add(write_sse_frame("message_stop", {{"type", "message_stop"}}));
    // Set last, once both closing frames are added; from then on both entry points refuse further
    // events.
    completed_ = true;
    return {};
}

// Walks the blocks in the order they were opened, so their stop frames go out by rising block
// number. Closed blocks stay in the table, which is why at() finds each key.
std::vector<StreamConverter::OpenBlock> StreamConverter::open_block_indices() const {
    std::vector<OpenBlock> open;
    for (std::uint64_t index = 0; index < creation_order_.size(); ++index) {
        const BlockKey& key = creation_order_[index];
        if (!blocks_.at(key).closed) open.push_back(OpenBlock{key.first, key.second, index});
    }
    return open;
}

}  // namespace varnel::bridge
