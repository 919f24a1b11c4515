#include "local_bridge/stream_translator.hpp"

#include "local_bridge/frames.hpp"
#include "local_bridge/json_text.hpp"
#include "util/text.hpp"

namespace varnel::bridge {

bool is_json_content_type(const std::optional<std::string_view>& content_type) {
    if (!content_type) return false;
    for (const char c : *content_type) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return content_type->find("application/json") != std::string_view::npos;
}

ResponsesStreamTranslator::ResponsesStreamTranslator(
    std::string client_model, std::optional<ThinkingSignatureContext> signature_context)
    : converter_(std::move(client_model), std::move(signature_context)) {}

StreamProgress ResponsesStreamTranslator::fail(const std::string& message, const FrameSender& send) {
    finished_ = true;
    send(sse_error_event(message));
    return StreamProgress::finished;
}

StreamProgress ResponsesStreamTranslator::on_chunk(std::string_view chunk, const FrameSender& send) {
    if (finished_) return StreamProgress::finished;
    received_ += chunk.size();
    if (received_ > max_upstream_stream_bytes) return fail("上游流超过本地限制。", send);

    // Every line of the chunk is cut before any of its events is converted.
    events_.clear();
    base::Status cut = reader_.feed(chunk, events_);
    if (!cut) {
        events_.clear();
        return fail(cut.error().message, send);
    }
    for (std::size_t index = 0; index < events_.size(); ++index) {
        if (convert_event(events_[index], send) == StreamProgress::finished) {
            finished_ = true;
            events_.clear();
            return StreamProgress::finished;
        }
    }
    events_.clear();
    return StreamProgress::more;
}

StreamProgress ResponsesStreamTranslator::convert_event(std::string_view text, const FrameSender& send) {
    if (util::trim(text) == "[DONE]") {
        if (converter_.completed()) return StreamProgress::finished;
        return fail("上游流未正常完成。", send);
    }
    if (std::optional<DeltaEvent> delta = deltas_.read(text)) {
        base::Status converted = converter_.convert_delta_event(*delta, frames_);
        if (!converted) return fail(converted.error().message, send);
        for (std::size_t index = 0; index < frames_.size(); ++index) {
            if (!send(frames_[index])) return StreamProgress::finished;
        }
        return StreamProgress::more;
    }
    std::optional<nlohmann::json> event = parse_json_text(text);
    if (!event) return fail("上游流事件格式无效。", send);
    auto frames = converter_.convert_responses_event(*event);
    if (!frames) return fail(frames.error().message, send);
    for (const std::string& frame : *frames) {
        if (!send(frame)) return StreamProgress::finished;
    }
    return converter_.completed() ? StreamProgress::finished : StreamProgress::more;
}

void ResponsesStreamTranslator::on_end(const FrameSender& send) {
    if (finished_ || converter_.completed()) return;
    fail("上游流提前结束，未收到完成事件。", send);
}

void ResponsesStreamTranslator::on_read_error(const FrameSender& send) {
    if (finished_) return;
    fail("上游流连接中断；请核对调用记录后手动重试。", send);
}

std::vector<std::string> json_answer_frames(const std::string* body, std::string client_model,
                                            std::optional<ThinkingSignatureContext> signature_context) {
    std::optional<nlohmann::json> response = body != nullptr ? parse_json_text(*body) : std::nullopt;
    if (!response) return {sse_error_event("上游没有返回有效 JSON。")};
    nlohmann::json event = nlohmann::json::object();
    event["response"] = std::move(*response);
    event["type"] = "response.completed";
    StreamConverter converter(std::move(client_model), std::move(signature_context));
    auto frames = converter.convert_responses_event(event);
    if (!frames) return {sse_error_event(frames.error().message)};
    return std::move(frames).value();
}

}  // namespace varnel::bridge
