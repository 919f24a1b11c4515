#pragma once

// Scripted answers of the relay's model gateway for the fake relay: Messages answers (JSON and
// event streams) and Responses answers (JSON and event streams, completed, incomplete or failed,
// sent at once or slowly).

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_relay.hpp"

namespace varnel::testing::gateway {

// ---- Messages ----

// A Messages answer with one text block.
nlohmann::json messages_answer(const std::string& model, const std::string& text);
FakeAnswer messages_json(const std::string& model, const std::string& text);
// The same answer as a Messages event stream, one event per chunk.
std::vector<FakeChunk> messages_event_chunks(const std::string& model, const std::string& text);
FakeAnswer messages_stream(const std::string& model, const std::string& text);

// ---- Responses ----

nlohmann::json text_item(const std::string& text);
nlohmann::json tool_item(const std::string& call_id, const std::string& name, const std::string& arguments);
nlohmann::json reasoning_item(const std::string& id, const std::string& encrypted_content);

// {"id","object":"response","output","status","usage"}; `incomplete_details` for "incomplete".
nlohmann::json response_object(const nlohmann::json& output, const std::string& status = "completed");
FakeAnswer responses_json(const nlohmann::json& output, const std::string& status = "completed");

// The events of a streamed answer with this output: each item added, its text or arguments in
// deltas of `piece` bytes, done; then `final_type` ("response.completed", "response.incomplete"
// or "response.failed") carrying the whole response.
std::vector<nlohmann::json> responses_events(const nlohmann::json& output,
                                             const std::string& final_type = "response.completed",
                                             std::size_t piece = 4);
// "event: <type>\ndata: <json>\n\n" per event, each chunk after `delay`.
std::vector<FakeChunk> sse_chunks(const std::vector<nlohmann::json>& events,
                                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
FakeAnswer responses_stream(const std::vector<nlohmann::json>& events,
                            std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace varnel::testing::gateway
