// Any bytes as an upstream event stream. The translator never crashes, sends nothing after an
// error frame, and - unless a chunk was refused while being cut into lines, which drops that
// chunk's events - sends the same messages however the bytes are split into chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "local_bridge/stream_translator.hpp"

using namespace varnel::bridge;

namespace {

// The message id is random; blank it so two runs compare.
std::string without_message_id(std::string frame) {
    const std::size_t at = frame.find("\"id\":\"msg_");
    if (frame.rfind("event: message_start\n", 0) == 0 && at != std::string::npos)
        frame.replace(at + 10, 32, 32, '0');
    return frame;
}

std::vector<std::string> translate(std::string_view stream, std::size_t seed) {
    ResponsesStreamTranslator translator("claude-sonnet",
                                         ThinkingSignatureContext{"gpt-5", "https://g.example/v1", "k"});
    std::vector<std::string> sent;
    bool ended_with_error = false;
    const FrameSender send = [&](std::string_view frame) {
        if (ended_with_error) std::abort();  // nothing may follow an error frame
        ended_with_error = frame.rfind("event: error\n", 0) == 0;
        sent.push_back(without_message_id(std::string(frame)));
        return true;
    };
    std::size_t at = 0;
    bool finished = false;
    while (at < stream.size() && !finished) {
        std::size_t size = seed == 0 ? stream.size() : 1 + (seed = seed * 1103515245 + 12345) % 31;
        size = std::min(size, stream.size() - at);
        finished = translator.on_chunk(stream.substr(at, size), send) == StreamProgress::finished;
        at += size;
    }
    if (!finished) translator.on_end(send);
    return sent;
}

bool refused_while_cutting(const std::vector<std::string>& sent) {
    if (sent.empty()) return false;
    const std::string& last = sent.back();
    return last.find("上游事件不是 UTF-8。") != std::string::npos ||
           last.find("上游事件超过本地限制。") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> whole = translate(stream, 0);
    const std::vector<std::string> pieces = translate(stream, size + 1);
    if (!refused_while_cutting(whole) && !refused_while_cutting(pieces) && whole != pieces) std::abort();

    // The same bytes as one JSON answer.
    const std::string body(stream);
    const std::vector<std::string> frames = json_answer_frames(&body, "claude-sonnet", std::nullopt);
    if (frames.empty()) std::abort();
    return 0;
}
