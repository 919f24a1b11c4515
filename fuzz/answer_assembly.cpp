// Any bytes as an upstream Responses body: the assembly answers or fails with a message, and
// the answer can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local_bridge/json_text.hpp"
#include "local_bridge/response.hpp"

using namespace varnel::bridge;

namespace {

void app_status_check(const varnel::base::Status& status, const std::string& expected_message) {
    if (status.ok() != expected_message.empty()) std::abort();
    if (!status.ok() && status.error().message != expected_message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "fuzz-key"};
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto answer = assemble_message_answer(body, "claude-sonnet", &context);
    if (answer.ok() && !dump_compact(answer.value())) std::abort();
    if (!answer.ok() && answer.error().message.empty()) std::abort();

    // The quick classification agrees with the parser.
    std::optional<nlohmann::json> response = parse_json_text(body);
    const JsonTextKind kind = classify_json_text(body);
    if (kind != (!response               ? JsonTextKind::invalid
                 : response->is_object() ? JsonTextKind::object
                                         : JsonTextKind::other)) {
        std::abort();
    }

    // The value is the one the full parser builds, whichever parser read the text; only a value
    // nested too deeply is refused where the full parser takes it.
    const nlohmann::json full = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (response && (full.is_discarded() || response->dump() != full.dump())) std::abort();
    if (!response && !full.is_discarded() && kind != JsonTextKind::invalid) std::abort();

    // The stream's check of a completed response agrees with the full conversion.
    if (response) {
        auto blocks = responses_to_message_content(*response, nullptr);
        app_status_check(check_responses_content(*response), blocks.ok() ? "" : blocks.error().message);
    }
    return 0;
}
