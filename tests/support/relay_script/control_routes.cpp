/*
 * Gives a test a control side, served by a FakeRelay of its own, to inspect and steer the relay
 * under test. Recorded requests and scripted answers go through the relay object, while users and
 * their keys are read and changed in the world under its lock. The handlers capture both by
 * reference, so relay and world must outlive the control routes.
 */
#include "support/relay_script/routes.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

json request_json(const ReceivedRequest& request) {
    json headers = json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    return {{"method", request.method},
            {"path", request.path},
            {"query", request.query},
            {"headers", headers},
            {"body", request.body}};
}

// Built anew from the world on each call; the caller must hold the world's lock.
json state_json(RelayWorld& world) {
    json users = json::array();
    for (const ScriptUser& user : world.scenario().users) {
        json keys = json::array();
        for (const ScriptKey& key : user.keys) keys.push_back(key_summary_json(world, key));
        json item = user_json(user);
        item["keys"] = keys;
        users.push_back(item);
    }
    return {{"users", users}};
}

// {"email", "balance"?, "status"?}: the user's record changes as on the relay's site.
FakeAnswer change_user(RelayWorld& world, const json& body) {
    // The object check comes first because value() throws on any other JSON type.
    if (!body.is_object() || !body.value("email", json()).is_string())
        return FakeAnswer::json(400, {{"message", "an e-mail is required"}});
    ScriptUser* user = world.user_by_email(body["email"].get<std::string>());
    if (user == nullptr) return FakeAnswer::json(404, {{"message", "no such user"}});
    // A member that is absent or of the wrong type is passed over, not refused: {"balance": "5"}
    // changes nothing and still answers 200 with the user's record.
    if (body.contains("balance") && body["balance"].is_number())
        user->balance = body["balance"].get<double>();
    if (body.contains("status") && body["status"].is_string())
        user->status = body["status"].get<std::string>();
    return FakeAnswer::json(200, user_json(*user));
}

}  // namespace

void install_control_routes(FakeRelay& control, FakeRelay& relay, RelayWorld& world) {
    control.on("GET", "/__fake/requests", [&relay](const ReceivedRequest&) {
        json list = json::array();
        for (const ReceivedRequest& request : relay.requests()) list.push_back(request_json(request));
        return FakeAnswer::json(200, list);
    });
    control.on("DELETE", "/__fake/requests", [&relay](const ReceivedRequest&) {
        relay.clear_requests();
        return FakeAnswer::json(200, json::object());
    });
    control.on("GET", "/__fake/state", [&world](const ReceivedRequest&) {
        // Locked by hand, since this handler is not registered through locked().
        std::lock_guard guard(world.lock());
        return FakeAnswer::json(200, state_json(world));
    });
    control.on("POST", "/__fake/answers", [&relay](const ReceivedRequest& request) {
        try {
            // What is thrown while the answer is read or installed becomes a 400 carrying the
            // exception's text, so the test sees why its script was refused.
            install_answers(relay, {read_script_answer(request.json())});
        } catch (const std::exception& error) {
            return FakeAnswer::json(400, {{"message", error.what()}});
        }
        return FakeAnswer::json(200, json::object());
    });
    control.on("POST", "/__fake/user", [&world](const ReceivedRequest& request) {
        std::lock_guard guard(world.lock());
        return change_user(world, request.json());
    });
}

}  // namespace varnel::testing::relay_script
