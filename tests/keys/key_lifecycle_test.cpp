/*
 * Runs the create, update, delete and copy commands for API keys through invoke against a scripted
 * relay, and also calls the steps behind create and update directly. A request is read from JSON,
 * checked by local rules, turned into a snake_case body and sent; the reply comes back resolved or
 * as a rejection. The local rules come before the session and the network. Update and delete move
 * on to a second path when the first one is missing, create does not, and copy may rotate a key
 * that has no text. Since many tests count requests, loops clear the recorded ones for each row.
 */
#include "keys/key_lifecycle.hpp"

#include <gtest/gtest.h>

#include "keys_fixture.hpp"
#include "relay_fixture.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::KeysTest;

// The record with which the relay answers most commands, shared by the tests and const: a test
// that needs another key text changes a copy. It mixes group_id with groupName, so reading it
// takes both spellings.
const json relay_key = {{"id", 5},     {"key", "sk-full-secret-text"}, {"group_id", 2}, {"groupName", "g"},
                        {"quota", 10}, {"status", "active"},           {"usable", true}};

// Adds nothing of its own; it gives these tests their own suite name on top of the shared fixture
// with its relay, sign_in and invoke.
class KeyLifecycleTest : public KeysTest {};

// The local rules in their order; a refused request sends nothing, signed in or not.
TEST_F(KeyLifecycleTest, LocalRules) {
    struct Case {
        std::string command;
        json request;
        std::string message;  // empty: the request passes the rules
    };
    const std::string create = "create_api_key";
    const std::string update = "update_api_key";
    // The rows for this message cover each way to miss the rule: a dot among 17 characters, an
    // empty text, 15 characters, and 15 characters whose first one takes two bytes in UTF-8, so
    // that a count of bytes would reach 16. An empty text is a key that was given and is refused;
    // null means that no key was given and passes.
    const std::string custom_message =
        "A custom API key must contain at least 16 letters, numbers, underscores, or hyphens.";
    // Rows with two faults fix the order of the checks. For create, the name comes before the
    // group, the limits before the expiration, and the expiration before the custom key:
    // expiresInDays 0 with the key "x" reports the expiration. For update, the id comes before the
    // limits and the limits before the expiration. An update's name, group and custom key are not
    // judged at all, as the last row shows. Zero is a valid quota, and one day is the shortest
    // expiration.
    const std::vector<Case> cases = {
        {create, {{"name", "   "}, {"groupId", 0}}, "API key name is required."},
        {create, {{"name", "\u3000"}, {"groupId", 1}}, "API key name is required."},
        {create, {{"groupId", 1}}, "API key name is required."},
        {create, {{"name", "k"}, {"groupId", 0}}, "An API key group is required."},
        {create, {{"name", "k"}}, "An API key group is required."},
        {create, {{"name", "k"}, {"group_id", -4}}, "An API key group is required."},
        {create,
         {{"name", "k"}, {"groupId", 1}, {"rateLimit1d", -0.5}},
         "API key quota and rate limits cannot be negative."},
        {create,
         {{"name", "k"}, {"groupId", 1}, {"quota", -1}, {"expiresInDays", 0}},
         "API key quota and rate limits cannot be negative."},
        {create,
         {{"name", "k"}, {"groupId", 1}, {"rate_limit_7d", -1}},
         "API key quota and rate limits cannot be negative."},
        {create,
         {{"name", "k"}, {"groupId", 1}, {"expiresInDays", 0}, {"customKey", "x"}},
         "API key expiration must be at least one day."},
        {create, {{"name", "k"}, {"groupId", 1}, {"custom_key", "abcdefghijklmn.pq"}}, custom_message},
        {create, {{"name", "k"}, {"groupId", 1}, {"customKey", ""}}, custom_message},
        {create, {{"name", "k"}, {"groupId", 1}, {"customKey", "abcdefghijklmno"}}, custom_message},
        {create, {{"name", "k"}, {"groupId", 1}, {"customKey", "äbcdefghijklmno"}}, custom_message},
        {create, {{"name", "k"}, {"groupId", 1}, {"quota", 0}, {"expiresInDays", 1}}, ""},
        {create, {{"name", " k "}, {"groupId", 1}, {"customKey", "Abc_def-0123456789"}}, ""},
        {create, {{"name", "k"}, {"groupId", 1}, {"customKey", nullptr}, {"quota", nullptr}}, ""},
        {update, {{"id", 0}, {"quota", -1}}, "The API key ID is invalid."},
        {update, {{"keyId", -2}}, "The API key ID is invalid."},
        {update,
         {{"id", 3}, {"rateLimit5h", -1}, {"expiresInDays", 0}},
         "API key quota and rate limits cannot be negative."},
        {update, {{"id", 3}, {"expires_in_days", -7}}, "API key expiration must be at least one day."},
        {update, {{"id", 3}, {"name", ""}, {"groupId", 0}, {"customKey", "x"}}, ""},
    };
    // Reads and checks without the command layer, so the loop below can hold the direct result
    // against what invoke reports for the same request.
    auto check = [](const Case& c) -> base::Status {
        if (c.command == "create_api_key") {
            base::Result<CreateKeyRequest> request = read_create_key_request(c.request);
            if (!request) return request.error();
            return check_create_key_request(*request);
        }
        base::Result<UpdateKeyRequest> request = read_update_key_request(c.request);
        if (!request) return request.error();
        return check_update_key_request(*request);
    };
    // The round without a session has to come first, because sign_in is not undone. The messages
    // are the same in both rounds, so the rules are applied before the session is looked at.
    for (bool signed_in : {false, true}) {
        if (signed_in) sign_in();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command + " " + c.request.dump());
            base::Status checked = check(c);
            EXPECT_EQ(checked.ok(), c.message.empty()) << (checked ? "" : checked.error().message);
            // A row that passes the rules ends here. Invoked, it would go on to the session or the
            // relay and spoil the count of zero at the end.
            if (checked) continue;
            EXPECT_EQ(base::error_code_text(checked.error().code), "invalidInput");
            EXPECT_EQ(checked.error().message, c.message);
            EXPECT_FALSE(checked.error().retryable);
            EXPECT_EQ(rejection(invoke(c.command, {{"request", c.request}}))["message"], c.message);
        }
    }
    // Counts both rounds together, so signing in makes no request to the relay either.
    EXPECT_EQ(relay.request_count(), 0u);
}

// Either spelling of a field reads the same, and both at once refuse the request.
TEST(KeyRequestReadingTest, BothSpellingsOfEveryField) {
    struct Case {
        std::string camel;
        std::string snake;
        json value;
    };
    const std::vector<Case> cases = {
        {"groupId", "group_id", 2},
        {"customKey", "custom_key", "abcdefghijklmnopq"},
        {"expiresInDays", "expires_in_days", 3},
        {"expiresAt", "expires_at", "2030-01-01"},
        {"rateLimit5h", "rate_limit_5h", 5},
        {"rateLimit1d", "rate_limit_1d", 1.5},
        {"rateLimit7d", "rate_limit_7d", 7},
        {"ipWhitelist", "ip_whitelist", {"1.1.1.1"}},
        {"ipBlacklist", "ip_blacklist", {"2.2.2.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snake);
        // An id and a name are in both values so that one object serves both readers: update needs
        // the id, and create reads the object in spite of it.
        const json camel = {{"id", 4}, {"name", "k"}, {c.camel, c.value}};
        const json snake = {{"id", 4}, {"name", "k"}, {c.snake, c.value}};
        json both = camel;
        both[c.snake] = c.value;

        // expiresAt is not part of a create body, so for that row the equality says little; the
        // refusal of both spellings shows that the reader knows them.
        auto create_camel = read_create_key_request(camel);
        auto create_snake = read_create_key_request(snake);
        ASSERT_TRUE(create_camel.ok() && create_snake.ok());
        EXPECT_EQ(create_key_body(*create_camel), create_key_body(*create_snake));
        EXPECT_FALSE(read_create_key_request(both).ok());

        // The same goes for customKey and expiresInDays here: update reads them but does not send
        // them.
        auto update_camel = read_update_key_request(camel);
        auto update_snake = read_update_key_request(snake);
        ASSERT_TRUE(update_camel.ok() && update_snake.ok());
        EXPECT_EQ(update_key_body(*update_camel), update_key_body(*update_snake));
        EXPECT_FALSE(read_update_key_request(both).ok());
    }
    // The sent members show that each spelling was read, not ignored.
    auto created =
        read_create_key_request({{"group_id", 2}, {"rate_limit_1d", 1.5}, {"ip_blacklist", {"b"}}});
    ASSERT_TRUE(created.ok());
    // Name, description and platform are sent as empty text when not given, while the other unset
    // members are left out of a create body.
    EXPECT_EQ(
        create_key_body(*created).dump(),
        R"({"name":"","description":"","group_id":2,"platform":"","rate_limit_1d":1.5,"ip_blacklist":["b"]})");
    // keyId is a second name for id and lands in the same field.
    auto updated = read_update_key_request({{"keyId", 4}, {"expires_at", "t"}, {"rate_limit_7d", 7}});
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(updated->id, 4);
    EXPECT_EQ(update_key_body(*updated)["expires_at"], "t");
    EXPECT_EQ(update_key_body(*updated)["rate_limit_7d"], 7.0);
}

TEST_F(KeyLifecycleTest, AnUpdateWithoutANameLeavesTheRelaysNameAlone) {
    struct Case {
        const char* what;
        json request;
        json sent_name;
    };
    // An empty name, a blank one and a missing one come out alike as null. A form that hands back
    // the empty name it was given therefore does not send an empty text as the new name. None of
    // them fails the local rules.
    const std::vector<Case> cases = {
        {"a new name", {{"id", 4}, {"name", "Laptop"}}, "Laptop"},
        {"an empty name, as the relay listed it", {{"id", 4}, {"name", ""}}, nullptr},
        {"a name of blanks", {{"id", 4}, {"name", "  "}}, nullptr},
        {"no name at all", {{"id", 4}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = read_update_key_request(c.request);
        ASSERT_TRUE(request.ok());
        EXPECT_TRUE(check_update_key_request(*request).ok());
        // The body is ordered_json, so the expected value is converted before the comparison. That
        // the null is really written and the member not left out is shown by the exact texts in
        // UpdateBody.
        EXPECT_EQ(update_key_body(*request)["name"], nlohmann::ordered_json(c.sent_name));
    }
}

TEST_F(KeyLifecycleTest, RequestsThatCannotBeReadAreRefusedByTheShell) {
    struct Case {
        std::string command;
        json args;
        std::string detail;
    };
    // A clash is reported under the main name whichever spelling came second: group_id gives
    // `groupId` and keyId gives `id`. copy_api_key knows no keyId, so that row counts as a missing
    // id. Types are strict: the text "1" is no number, 1.0 is no integer, and a null name is
    // refused although a null customKey or quota passes.
    const std::vector<Case> cases = {
        {"create_api_key", json::object(), "command create_api_key missing required key request"},
        {"create_api_key", {{"request", {{"groupId", 1}, {"group_id", 1}}}}, "duplicate field `groupId`"},
        {"create_api_key", {{"request", {{"groupId", "1"}}}}, "invalid type: string \"1\", expected i64"},
        {"create_api_key", {{"request", {{"name", nullptr}}}}, "invalid type: null, expected a string"},
        {"update_api_key", {{"request", {{"name", "k"}}}}, "missing field `id`"},
        {"update_api_key", {{"request", {{"id", 1}, {"keyId", 1}}}}, "duplicate field `id`"},
        {"update_api_key",
         {{"request", {{"id", 1}, {"usable", "yes"}}}},
         "invalid type: string \"yes\", expected a boolean"},
        {"copy_api_key", {{"keyId", 3}}, "command copy_api_key missing required key id"},
        {"delete_api_key", {{"id", 1.0}}, "invalid type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        json refusal = rejection(invoke(c.command, c.args));
        // A request that cannot be read is rejected with a bare text, whereas a broken rule gives
        // an object with code and message. A caller has to be ready for both shapes.
        ASSERT_TRUE(refusal.is_string());
        // Looks for a part of the text, so wording around the detail may differ from command to
        // command.
        EXPECT_NE(refusal.get<std::string>().find(c.detail), std::string::npos) << refusal;
    }
}

TEST_F(KeyLifecycleTest, CreateSendsTheSnakeCaseBodyAndAnswersTheFullKey) {
    sign_in();
    // Stays in place for all the rows below, so the loop clears the recorded requests but not the
    // scripts.
    relay.on("POST", api("keys"), FakeAnswer::envelope(relay_key));
    struct Case {
        json request;
        std::string body;
    };
    // The first row shows that the name is sent as given: " k " keeps its blanks. In the second,
    // expiresAt is accepted but not sent. In the third, the custom key has exactly 16 characters,
    // the shortest allowed, and an empty ip_blacklist is sent as [] because it was given, where
    // the other rows leave the lists out.
    const std::vector<Case> cases = {
        {{{"name", " k "}, {"groupId", 2}, {"platform", "openai"}},
         R"({"name":" k ","description":"","group_id":2,"platform":"openai"})"},
        {{{"name", "k"}, {"group_id", 2}, {"expiresAt", "2030-01-01"}},
         R"({"name":"k","description":"","group_id":2,"platform":""})"},
        {{{"name", "k"},
          {"description", "d"},
          {"groupId", 2},
          {"customKey", "abcdefghijklmnop"},
          {"expires_in_days", 30},
          {"quota", 1.5},
          {"rateLimit5h", 1},
          {"rate_limit_1d", 2},
          {"rateLimit7d", 3},
          {"ipWhitelist", {"1.1.1.1"}},
          {"ip_blacklist", json::array()}},
         R"({"name":"k","description":"d","group_id":2,"platform":"","custom_key":"abcdefghijklmnop",)"
         R"("expires_in_days":30,"quota":1.5,"rate_limit_5h":1.0,"rate_limit_1d":2.0,"rate_limit_7d":3.0,)"
         R"("ip_whitelist":["1.1.1.1"],"ip_blacklist":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        relay.clear_requests();
        app::Reply reply = invoke("create_api_key", {{"request", c.request}});
        ASSERT_TRUE(reply.resolved()) << reply.value().dump();
        EXPECT_EQ(reply.value()["key"], "sk-full-secret-text");
        // The relay's group_id comes back under the camelCase name.
        EXPECT_EQ(reply.value()["groupId"], 2);
        auto sent = relay.requests_to("POST", api("keys"));
        ASSERT_EQ(sent.size(), 1u);
        // Compared as text, so the order of the members and the form of numbers count: rateLimit5h
        // 1 goes out as 1.0, while expires_in_days stays 30.
        EXPECT_EQ(sent[0].body, c.body);
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
        EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::access_token);
    }

    // A missing path is not retried elsewhere.
    relay.clear_requests();
    // The scripts were not cleared, so this later answer takes over from the one set above for the
    // same method and path.
    relay.on("POST", api("keys"), FakeAnswer::json(404, {{"message", "gone"}}));
    EXPECT_EQ(rejection(invoke("create_api_key", {{"request", {{"name", "k"}, {"groupId", 2}}}}))["message"],
              "HTTP 404 Not Found: gone");
    // One request in all: create has no second path to turn to, unlike update and delete.
    EXPECT_EQ(relay.request_count(), 1u);
}

TEST_F(KeyLifecycleTest, UpdateFallsBackToTheAlternativePathOnce) {
    sign_in();
    struct Case {
        std::string name;
        std::vector<FakeAnswer> first;
        std::optional<FakeAnswer> second;
        std::optional<std::string> message;  // none: success
        std::size_t requests;
    };
    // The second path is tried after a 404 or 405, even one whose body broke off, and after an
    // enveloped error whose message names HTTP 404. A 500, another refusal or an unreadable 200
    // ends the attempt. When the second path fails as well, its error is the one reported: 404
    // then 500 gives the text for 500. That text leaves out the relay's "boom", whereas a 404 or
    // 405 elsewhere in this file shows the relay's message.
    const std::vector<Case> cases = {
        {"first path works", {FakeAnswer::envelope(relay_key)}, std::nullopt, std::nullopt, 1},
        {"405 then success",
         {FakeAnswer::json(405, {{"message", "no"}})},
         FakeAnswer::envelope(relay_key),
         std::nullopt,
         2},
        {"404 then 500",
         {FakeAnswer::text(404, "")},
         FakeAnswer::json(500, {{"message", "boom"}}),
         "request failed with HTTP 500 Internal Server Error",
         2},
        {"500 is not retried",
         {FakeAnswer::json(500, {{"message", "boom"}})},
         FakeAnswer::envelope(relay_key),
         "request failed with HTTP 500 Internal Server Error",
         1},
        {"404 broken off then success",
         {cut_off_answer(404)},
         FakeAnswer::envelope(relay_key),
         std::nullopt,
         2},
        {"relay message naming a 404",
         {FakeAnswer::envelope_error(1, "upstream HTTP 404")},
         FakeAnswer::envelope(relay_key),
         std::nullopt,
         2},
        {"refused by the relay",
         {FakeAnswer::envelope_error(1, "denied")},
         FakeAnswer::envelope(relay_key),
         "denied",
         1},
        {"not an envelope",
         {FakeAnswer::text(200, "ok")},
         std::nullopt,
         "network response could not be read",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        relay.clear_requests();
        for (const FakeAnswer& answer : c.first) relay.enqueue("PUT", api("keys/5"), answer);
        // Rows that must stop at the first path script a working second one too, so a wrong
        // fallback would turn up as a success and as a second request.
        if (c.second) relay.on("PUT", api("api-keys/5"), *c.second);
        app::Reply reply = invoke("update_api_key", {{"request", {{"keyId", 5}, {"usable", false}}}});
        EXPECT_EQ(relay.request_count(), c.requests);
        if (c.message) {
            json error = rejection(reply);
            EXPECT_EQ(error["code"], "network_error");
            EXPECT_EQ(error["message"], *c.message);
            continue;
        }
        ASSERT_TRUE(reply.resolved()) << reply.value().dump();
        EXPECT_EQ(reply.value()["key"], "sk-full-secret-text");
        auto requests = relay.requests();
        // A fallback has to repeat the same change. After a single request, front and back are the
        // same one and the check holds by itself.
        EXPECT_EQ(requests.front().body, requests.back().body);
    }
}

TEST_F(KeyLifecycleTest, ATimeOutIsNotRetriedElsewhere) {
    // The client gives up after 300 milliseconds, while the relay answers keys/5 only after two
    // seconds, so both commands run out of time on the first path.
    use_client_timeout(std::chrono::milliseconds(300));
    sign_in();
    relay.on("PUT", api("keys/5"), FakeAnswer::envelope(relay_key).after(std::chrono::seconds(2)));
    relay.on("DELETE", api("keys/5"), FakeAnswer::text(204, "").after(std::chrono::seconds(2)));
    // The second path would answer without delay, so a fallback after the time-out would show as a
    // resolved reply. A time-out does not tell whether the relay carried out the change, so it
    // must not be taken for a missing path.
    relay.on("*", api("api-keys/5"), FakeAnswer::envelope(relay_key));
    for (const char* command : {"update_api_key", "delete_api_key"}) {
        SCOPED_TRACE(command);
        // The two commands take their arguments differently: update wraps the id in a request
        // object, delete takes it directly.
        json args =
            std::string(command) == "update_api_key" ? json{{"request", {{"id", 5}}}} : json{{"id", 5}};
        json error = rejection(invoke(command, args));
        EXPECT_EQ(error["message"], "request timed out");
        // Trying again is left to the caller, who learns from this flag that it may help.
        EXPECT_EQ(error["retryable"], true);
    }
    EXPECT_TRUE(relay.requests_to("PUT", api("api-keys/5")).empty());
    EXPECT_TRUE(relay.requests_to("DELETE", api("api-keys/5")).empty());
}

TEST_F(KeyLifecycleTest, UpdateBody) {
    sign_in();
    relay.on("PUT", api("keys/5"), FakeAnswer::envelope(relay_key));
    struct Case {
        json request;
        std::string body;
    };
    // An update sends all ten members every time. Unset ones go out as null for name, group and
    // status, as empty lists, as 0.0 for the quota and limits, and as empty text for the
    // expiration, so leaving out a quota sends 0.0 and not the old value. usable becomes the
    // status: true gives active, false gives inactive, and absent gives null. The description,
    // customKey and expiresInDays of the second row are read without complaint but not sent.
    const std::vector<Case> cases = {
        {{{"id", 5}},
         R"({"name":null,"group_id":null,"status":null,"ip_whitelist":[],"ip_blacklist":[],"quota":0.0,)"
         R"("expires_at":"","rate_limit_5h":0.0,"rate_limit_1d":0.0,"rate_limit_7d":0.0})"},
        {{{"id", 5},
          {"name", "n"},
          {"groupId", 3},
          {"usable", true},
          {"ipWhitelist", {"a"}},
          {"quota", 2},
          {"expires_at", "2030-01-01T00:00:00Z"},
          {"rateLimit7d", 7},
          {"description", "never sent"},
          {"customKey", "never"},
          {"expiresInDays", 9}},
         R"({"name":"n","group_id":3,"status":"active","ip_whitelist":["a"],"ip_blacklist":[],"quota":2.0,)"
         R"("expires_at":"2030-01-01T00:00:00Z","rate_limit_5h":0.0,"rate_limit_1d":0.0,"rate_limit_7d":7.0})"},
        {{{"id", 5}, {"usable", false}},
         R"({"name":null,"group_id":null,"status":"inactive","ip_whitelist":[],"ip_blacklist":[],"quota":0.0,)"
         R"("expires_at":"","rate_limit_5h":0.0,"rate_limit_1d":0.0,"rate_limit_7d":0.0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        relay.clear_requests();
        ASSERT_TRUE(invoke("update_api_key", {{"request", c.request}}).resolved());
        ASSERT_EQ(relay.request_count(), 1u);
        EXPECT_EQ(relay.requests()[0].body, c.body);
    }
}

TEST_F(KeyLifecycleTest, Delete) {
    // Both calls come before sign_in: id -3 is refused by the local rule, while id 12 passes it
    // and then fails for want of a session. Neither reaches the relay.
    EXPECT_EQ(rejection(invoke("delete_api_key", {{"id", -3}}))["message"], "The API key ID is invalid.");
    EXPECT_EQ(rejection(invoke("delete_api_key", {{"id", 12}}))["code"], "session_error");
    EXPECT_EQ(relay.request_count(), 0u);
    sign_in();
    struct Case {
        std::string name;
        FakeAnswer first;
        std::optional<FakeAnswer> second;
        std::optional<std::string> message;
        std::size_t requests;
    };
    // A 204, a 200 with nothing but white space and a successful envelope all count as deleted. A
    // 200 with other text does not, since it can be read neither as empty nor as JSON. The
    // fallback follows the same statuses as for update, 404 and 405, and after two failures the
    // second message is shown: "nope".
    const std::vector<Case> cases = {
        {"404 then 204", FakeAnswer::json(404, {{"message", "x"}}), FakeAnswer::text(204, ""), std::nullopt,
         2},
        {"empty 200", FakeAnswer::text(200, " \n"), std::nullopt, std::nullopt, 1},
        {"envelope", FakeAnswer::envelope(json::object()), std::nullopt, std::nullopt, 1},
        {"refused", FakeAnswer::envelope_error(1, "denied"), FakeAnswer::text(204, ""), "denied", 1},
        {"not json", FakeAnswer::text(200, "deleted"), std::nullopt, "network response could not be read", 1},
        {"405 then 405", FakeAnswer::json(405, {}), FakeAnswer::json(405, {{"error", "nope"}}),
         "HTTP 405 Method Not Allowed: nope", 2},
        {"405 broken off then 204", cut_off_answer(405), FakeAnswer::text(204, ""), std::nullopt, 2},
        {"500 broken off", cut_off_answer(500), FakeAnswer::text(204, ""),
         "request failed with HTTP 500 Internal Server Error", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        relay.clear_requests();
        relay.on("DELETE", api("keys/12"), c.first);
        if (c.second) relay.on("DELETE", api("api-keys/12"), *c.second);
        app::Reply reply = invoke("delete_api_key", {{"id", 12}});
        EXPECT_EQ(relay.request_count(), c.requests);
        if (c.message) {
            EXPECT_EQ(rejection(reply)["message"], *c.message);
        } else {
            ASSERT_TRUE(reply.resolved()) << reply.value().dump();
            // A deletion has nothing to report, so success is a plain null.
            EXPECT_EQ(reply.value(), nullptr);
        }
    }
}

TEST_F(KeyLifecycleTest, CopyRotatesAKeyWhoseTextTheRelayHoldsEmpty) {
    // Asked before sign_in, so the message shows that the id is checked ahead of the session.
    EXPECT_EQ(rejection(invoke("copy_api_key", {{"id", 0}}))["message"], "The API key ID is invalid.");
    sign_in();
    // A text of one blank counts as no text, the same as an empty one, and so leads to a rotation.
    json blank = relay_key;
    blank["key"] = " ";
    json rotated = relay_key;
    rotated["key"] = " sk-rotated ";
    json still_blank = relay_key;
    still_blank["key"] = "";
    struct Case {
        std::string name;
        json record;
        std::optional<FakeAnswer> rotation;
        json answer;  // the key text, or the error message
        bool resolved;
        std::size_t rotations;
    };
    // A held text comes back without a rotation. A rotated one is handed over as the relay sent
    // it, blanks included: " sk-rotated " is not trimmed. If the rotation brings no text either,
    // it is not tried again and the key is reported as not found. A refused rotation passes on the
    // relay's own message.
    const std::vector<Case> cases = {
        {"held text", relay_key, std::nullopt, "sk-full-secret-text", true, 0},
        {"rotated", blank, FakeAnswer::envelope(rotated), " sk-rotated ", true, 1},
        {"rotated blank", blank, FakeAnswer::envelope(still_blank),
         "The API key requested for copying was not found.", false, 1},
        {"rotation refused", blank, FakeAnswer::json(403, {{"message", "no rotation"}}), "no rotation", false,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        relay.clear_requests();
        relay.on("GET", api("keys/5"), FakeAnswer::envelope(c.record));
        if (c.rotation) relay.on("POST", api("keys/5/rotate"), *c.rotation);
        app::Reply reply = invoke("copy_api_key", {{"id", 5}});
        ASSERT_EQ(reply.resolved(), c.resolved) << reply.value().dump();
        // For a resolved row the whole reply is the key text; for a refused one the expected text
        // is in the error's message.
        EXPECT_EQ(c.resolved ? reply.value() : reply.value()["message"], c.answer);
        auto rotations = relay.requests_to("POST", api("keys/5/rotate"));
        ASSERT_EQ(rotations.size(), c.rotations);
        if (!rotations.empty()) {
            // The rotation sends an empty JSON object, not an empty body.
            EXPECT_EQ(rotations[0].body, "{}");
        }
    }

    // Asked not to rotate, a key without text answers null and keeps its text; a held text comes back.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        relay.clear_scripts();
        relay.clear_requests();
        relay.on("GET", api("keys/5"), FakeAnswer::envelope(held ? relay_key : blank));
        // Scripted although no rotation may happen: a wrong one would answer with the rotated text
        // instead of null and be recorded besides.
        relay.on("POST", api("keys/5/rotate"), FakeAnswer::envelope(rotated));
        app::Reply reply = invoke("copy_api_key", {{"id", 5}, {"rotate", false}});
        ASSERT_TRUE(reply.resolved()) << reply.value().dump();
        // Null is a success here and tells the caller that the relay holds no text, where the same
        // record without the flag would be rotated.
        EXPECT_EQ(reply.value(), held ? json("sk-full-secret-text") : json(nullptr));
        EXPECT_TRUE(relay.requests_to("POST", api("keys/5/rotate")).empty());
    }
    const app::Reply wrong = invoke("copy_api_key", {{"id", 5}, {"rotate", "no"}});
    EXPECT_FALSE(wrong.resolved());
    // The refusal has to name the argument, so that a caller can tell which one had the wrong
    // type.
    EXPECT_NE(wrong.value().dump().find("rotate"), std::string::npos) << wrong.value().dump();

    relay.clear_scripts();
    // A null key is not the same as a blank one: it gives a reading error, where a blank text
    // leads to a rotation.
    relay.on("GET", api("keys/5"), FakeAnswer::envelope({{"id", 5}, {"key", nullptr}}));
    EXPECT_EQ(rejection(invoke("copy_api_key", {{"id", 5}}))["message"],
              "network response could not be read");
    // Takes the place of the answer above. Null data is reported as missing here, before any
    // record is read from it.
    relay.on("GET", api("keys/5"), FakeAnswer::json(200, {{"code", 0}, {"data", nullptr}}));
    EXPECT_EQ(rejection(invoke("copy_api_key", {{"id", 5}}))["message"], "response data is missing");
}

}  // namespace
}  // namespace varnel::keys
