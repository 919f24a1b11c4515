#pragma once

#include "support/fake_relay.hpp"
#include "support/relay_script/relay_world.hpp"

// The routes of a scripted relay, each group installed on a fake relay and answering from the
// world's state. The handlers hold the world's lock for a whole request.
namespace varnel::testing::relay_script {

// The API under "/api/v1/": sign-in (password, two-factor, desktop pairing), refresh, the user,
// sign-out and the public site settings.
void install_account_routes(FakeRelay& relay, RelayWorld& world);

// The API under "/api/v1/": the key list, one key, create, update, delete, rotate, key groups
// and the user's group rates.
void install_key_routes(FakeRelay& relay, RelayWorld& world);

// The API under "/api/v1/": redeem codes.
void install_purchase_routes(FakeRelay& relay, RelayWorld& world);

// The model gateway under "/v1/", signed with an API key: the model list, the agent model
// directory and short Messages and Responses answers.
void install_gateway_routes(FakeRelay& relay, RelayWorld& world);

// The site: the update feed's release manifest ("/download/latest.json").
void install_site_routes(FakeRelay& relay, RelayWorld& world);

// The test's own controls under "/__fake/" on a listener of their own: the requests the relay
// received, answers put in place of the scripted ones, a view of the state, user changes.
void install_control_routes(FakeRelay& control, FakeRelay& relay, RelayWorld& world);

// Shared by the route files: a key or a user as the relay writes them.
nlohmann::json user_json(const ScriptUser& user);
nlohmann::json key_record_json(const RelayWorld& world, const ScriptKey& key);
nlohmann::json key_summary_json(const RelayWorld& world, const ScriptKey& key);
// The "first six, ****, last four" display form of a key text ("****" for short ones).
std::string masked_key_text(const std::string& key);

}  // namespace varnel::testing::relay_script
