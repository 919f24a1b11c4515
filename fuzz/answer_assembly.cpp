// Any bytes as an upstream Responses body: the assembly answers or fails with a message, and
// the answer can be written as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_bridge/json_text.hpp"
#include "local_bridge/response.hpp"

using namespace varnel::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "fuzz-key"};
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto answer = assemble_message_answer(body, "claude-sonnet", &context);
    if (answer.ok() && !dump_compact(answer.value())) std::abort();
    if (!answer.ok() && answer.error().message.empty()) std::abort();
    return 0;
}
