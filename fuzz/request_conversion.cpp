// Any bytes as a Messages request body: the conversion answers or refuses, never crashes, and
// whatever it answers can be written as JSON. Signatures made from the same value verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_bridge/json_text.hpp"
#include "local_bridge/request.hpp"
#include "local_bridge/signature.hpp"

using namespace varnel::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "fuzz-key"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<nlohmann::json> request = parse_json_text(text);
    if (!request) return 0;

    auto body = messages_to_responses_request(*request, "gpt-5", size % 2 == 0, &context);
    if (body.ok() && !dump_compact(body.value())) std::abort();

    std::optional<std::string> signature = make_thinking_signature(*request, &context);
    if (signature) {
        const nlohmann::json block = {{"signature", *signature}, {"type", "thinking"}};
        std::optional<nlohmann::json> restored = verify_thinking_signature(block, &context);
        if (!restored || (*restored)["encrypted_content"] != (*request)["encrypted_content"]) std::abort();
    }
    return 0;
}
