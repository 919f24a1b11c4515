/*
 * Answers the model calls of the fake relay: two model listings and two ways to ask for a reply,
 * each plain or as an event stream. Every handler first resolves the signing key and stops with a
 * 401 if there is no usable one. The listings come from the scenario, while replies have a fixed
 * text and usage and take only the model's name from the request. The handlers here only read the
 * world.
 */
#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

// Shared by both reply routes, plain and streamed, so a test can expect one text whichever way it
// asks.
constexpr const char* kAnswerText = "OK";

// Missing, unknown and inactive keys all end here, so a client cannot tell them apart.
FakeAnswer invalid_key() {
    return FakeAnswer::json(401,
                            {{"error", {{"type", "authentication_error"}, {"message", "Invalid API key"}}}});
}

// The usable key the request is signed with: "Authorization: Bearer <key>" or "x-api-key".
const ScriptKey* signing_key(RelayWorld& world, const ReceivedRequest& request) {
    // The bearer token wins: "x-api-key" is looked at only when there is none, so a good key there
    // does not make up for a wrong bearer token. With neither header the lookup runs on an empty
    // text.
    std::string text = bearer_token(request).value_or(request.header("x-api-key").value_or(""));
    const ScriptKey* key = world.key_by_text(text).second;
    return key != nullptr && key->status == "active" ? key : nullptr;
}

// Gives "" when the body is no object or names no model as a string. The reply routes do not
// refuse that; they echo the empty name.
std::string requested_model(const ReceivedRequest& request) {
    const json body = request.json();
    return body.is_object() && body.value("model", json()).is_string() ? body["model"].get<std::string>()
                                                                       : "";
}

// A body that is no object, or has no "stream" member, asks for the plain answer.
bool wants_stream(const ReceivedRequest& request) {
    const json body = request.json();
    return body.is_object() && body.value("stream", false) == true;
}

// One server-sent event; the blank line ends it. dump() without an indent writes no line breaks
// and escapes those inside strings, so the JSON fits the single "data:" line.
std::string event(const std::string& name, const json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

FakeAnswer models(RelayWorld& world, const ReceivedRequest& request) {
    if (signing_key(world, request) == nullptr) return invalid_key();
    json data = json::array();
    for (const json& model : world.scenario().models) data.push_back(model);
    return FakeAnswer::json(200, {{"object", "list"}, {"data", data}});
}

FakeAnswer agent_models(RelayWorld& world, const ReceivedRequest& request) {
    const ScriptKey* key = signing_key(world, request);
    if (key == nullptr) return invalid_key();
    const std::string client = request.param("client_id").value_or("");
    const auto& directories = world.scenario().agent_directories;
    const auto found = directories.find(client);
    // A client the scenario does not know gets an empty model list, not an error. The directory is
    // a copy, so the members set below do not reach the scenario.
    json directory = found != directories.end() ? found->second : json{{"models", json::array()}};
    directory["client_id"] = client;
    // Written over whatever the scripted directory holds under this name: the group is that of the
    // key which signed the request.
    directory["group_id"] = key->group_id;
    return FakeAnswer::json(200, directory);
}

FakeAnswer messages(RelayWorld& world, const ReceivedRequest& request) {
    if (signing_key(world, request) == nullptr) return invalid_key();
    const std::string model = requested_model(request);
    const json usage = {{"input_tokens", 8}, {"output_tokens", 1}};
    if (!wants_stream(request)) {
        return FakeAnswer::json(200, {{"id", "msg_fake"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", model},
                                      {"content", json::array({{{"type", "text"}, {"text", kAnswerText}}})},
                                      {"stop_reason", "end_turn"},
                                      {"stop_sequence", nullptr},
                                      {"usage", usage}});
    }
    // The message opens without content or stop reason: the text follows in content_block_delta
    // and the reason in message_delta.
    const json start = {{"type", "message_start"},
                        {"message",
                         {{"id", "msg_fake"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"usage", usage}}}};
    // The order matters to a client that builds the message up: the block is opened, filled and
    // closed, all under index 0, before message_delta gives the stop reason and message_stop ends
    // the stream.
    return FakeAnswer::event_stream(
        {{event("message_start", start)},
         {event("content_block_start", {{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", {{"type", "text"}, {"text", ""}}}})},
         {event("content_block_delta", {{"type", "content_block_delta"},
                                        {"index", 0},
                                        {"delta", {{"type", "text_delta"}, {"text", kAnswerText}}}})},
         {event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}})},
         {event("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "end_turn"}}},
                                  {"usage", {{"output_tokens", 1}}}})},
         {event("message_stop", {{"type", "message_stop"}})}});
}

FakeAnswer responses(RelayWorld& world, const ReceivedRequest& request) {
    if (signing_key(world, request) == nullptr) return invalid_key();
    const json output = json::array({{{"type", "message"},
                                      {"id", "msg_fake"},
                                      {"role", "assistant"},
                                      {"status", "completed"},
                                      {"content", json::array({{{"type", "output_text"},
                                                                {"text", kAnswerText},
                                                                {"annotations", json::array()}}})}}});
    // Built once for both forms: it is the whole plain answer and also the payload of the stream's
    // last event, so the two agree. The usage adds up, 8 + 1 = 9.
    const json response = {
        {"id", "resp_fake"},     {"object", "response"},
        {"status", "completed"}, {"model", requested_model(request)},
        {"output", output},      {"usage", {{"input_tokens", 8}, {"output_tokens", 1}, {"total_tokens", 9}}}};
    if (!wants_stream(request)) return FakeAnswer::json(200, response);
    // The first event shows the same response before any output exists, so the status and output
    // are reset on a copy and `response` stays complete for the last event.
    json created = response;
    created["status"] = "in_progress";
    created["output"] = json::array();
    return FakeAnswer::event_stream(
        {{event("response.created", {{"type", "response.created"}, {"response", created}})},
         {event("response.output_text.delta", {{"type", "response.output_text.delta"},
                                               {"output_index", 0},
                                               {"content_index", 0},
                                               {"delta", kAnswerText}})},
         {event("response.completed", {{"type", "response.completed"}, {"response", response}})}});
}

}  // namespace

void install_gateway_routes(FakeRelay& relay, RelayWorld& world) {
    relay.on("GET", "/v1/models", locked(world, models));
    relay.on("GET", "/v1/agent-models", locked(world, agent_models));
    relay.on("POST", "/v1/messages", locked(world, messages));
    relay.on("POST", "/v1/responses", locked(world, responses));
}

}  // namespace varnel::testing::relay_script
