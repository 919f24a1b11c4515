// Runs the loopback bridge in front of a fake model gateway for the client tests in tests/clients:
// prints one JSON line with the bridge's port, a conversion route's URL and its local token, then
// serves until its standard input closes.
//
// The fake gateway answers every Responses request with the same output, whether streamed or not:
// a reasoning item when the request asks for reasoning state, a text (beginning "Reasoning
// restored." when the request carried the reasoning state of an earlier answer), and a call of the
// first tool when tools were given.

#include <algorithm>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_support/bridge_harness.hpp"
#include "bridge_support/gateway_script.hpp"

namespace {

using nlohmann::json;
using namespace varnel::testing;

constexpr const char* upstream_model = "gpt-bridge-test";
constexpr const char* answer_text = "Hello from the fake gateway. It is sunny in Paris.";

constexpr const char* reasoning_state = "opaque-reasoning-state";

// The reasoning state of an earlier answer came back inside the request's input.
bool reasoning_returned(const json& request) {
    if (!request.contains("input") || !request["input"].is_array()) return false;
    for (const json& item : request["input"]) {
        if (item.is_object() && item.value("type", "") == "reasoning" &&
            item.value("encrypted_content", "") == reasoning_state) {
            return true;
        }
    }
    return false;
}

bool asks_for_reasoning(const json& request) {
    return request.contains("include") && request["include"].is_array() &&
           std::find(request["include"].begin(), request["include"].end(), "reasoning.encrypted_content") !=
               request["include"].end();
}

json gateway_output(const json& request) {
    json output = json::array();
    if (asks_for_reasoning(request)) output.push_back(gateway::reasoning_item("rs_fake", reasoning_state));
    const std::string text = reasoning_returned(request) ? std::string("Reasoning restored. ") + answer_text
                                                         : std::string(answer_text);
    output.push_back(gateway::text_item(text));
    if (request.contains("tools") && request["tools"].is_array() && !request["tools"].empty()) {
        const std::string name = request["tools"][0].value("name", "tool");
        output.push_back(gateway::tool_item("call_fake_1", name, R"({"city":"Paris","unit":"celsius"})"));
    }
    return output;
}

FakeAnswer answer_responses(const ReceivedRequest& received) {
    const json request = received.json();
    if (!request.is_object()) return FakeAnswer::json(400, {{"message", "not JSON"}});
    const json output = gateway_output(request);
    if (request.value("stream", false)) return gateway::responses_stream(gateway::responses_events(output));
    return gateway::responses_json(output);
}

}  // namespace

int main() {
    BridgeHarness harness;
    harness.relay.on("POST", "/v1/responses", FakeHandler(&answer_responses));
    RouteAccess route =
        harness.add_route("openai_responses", {upstream_model}, [](varnel::bridge::BridgeRoute& r) {
            r.record.supports_thinking = true;
            r.record.max_output_tokens = 16'000;
        });
    const std::string origin = "http://127.0.0.1:" + std::to_string(harness.port);
    json ready = {{"port", harness.port},
                  {"routeUrl", origin + "/r/" + route.id + "/v1"},
                  {"baseUrl", origin + "/r/" + route.id},
                  {"token", route.token},
                  {"upstreamModel", upstream_model}};
    std::cout << ready.dump() << std::endl;

    // Serve until the parent closes our input.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
