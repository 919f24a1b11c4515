#pragma once

// Client detection: for each desktop client, whether it is installed, whether and how it is
// configured for the relay, and where its configuration lives. Reads only; never fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/config_service.hpp"
#include "clients/detected_client.hpp"

namespace varnel::clients {

// The record of one client; none for an unknown id. Each of the client's files that is there
// but cannot be read (util::read_client_file's errors, which name the file) is listed in the
// record's `warnings`, last member, present only then; what cannot be read counts as absent.
std::optional<DetectedClient> detect_client(const ClientContext& context, const relay::Endpoints& endpoints,
                                            std::string_view client_id);

// The `keyId` of the last registered bridge route whose stored local token equals `token`.
std::optional<std::int64_t> find_route_key_id_by_token(const std::string& token);

// Both desktop clients, Claude Desktop first. A client whose folder or files do not answer within
// platform::file_system_answer_bound is not read: its record names the place (`notAnswering`, and
// a warning "{place} does not answer (its file system is not responding): nothing of this client
// was read") and counts it as neither installed nor configured.
std::vector<DetectedClient> detect_desktop_clients(const relay::Endpoints& endpoints);

nlohmann::ordered_json write_client_detection_result(const std::vector<DetectedClient>& clients);

}  // namespace varnel::clients
