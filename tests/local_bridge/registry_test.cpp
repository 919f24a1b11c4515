/*
 * Exercises the storage side of local links: reading and writing the registry text, loading and
 * saving it under a temporary home, and the checks on ids, upstream addresses and protocol names.
 * Two helpers build JSON input, so a case can change one detail of a registry that otherwise reads
 * without error. Text passes through the reader into records and back out through the writer,
 * while the file functions add a path, a size limit and an answer for a missing file. Failures are
 * compared by exact message, so rewording one breaks these tests.
 */
#include "local_bridge/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "local_bridge/credentials.hpp"
#include "support/temp_home.hpp"

namespace varnel::bridge {
namespace {

using nlohmann::json;

// Leaves out the optional members such as protocol and desktop, so it doubles as the input for the
// test of default values.
json route_json(const std::string& id = "0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80") {
    return {{"id", id},
            {"keyId", 7},
            {"clientId", "claude-desktop"},
            {"upstreamBase", "https://relay.example/v1"},
            {"models", {"m1", "m2"}},
            {"defaultModel", "m1"}};
}

// The explicit json::array matters: plain braces around a single json value can be taken as a copy
// of that value instead of a one-element array.
json registry_json(json routes = json::array({route_json()})) {
    return {{"version", 1}, {"port", 8267}, {"routes", std::move(routes)}};
}

std::string read_message(std::string_view text) {
    auto read = read_registry_text(text);
    return read ? std::string("ok") : read.error().message;
}

TEST(RegistryText, AppliesTheReadRulesAndLimits) {
    const std::string damaged = "本地链路登记文件损坏，请重新配置。";
    const std::string invalid = "本地链路登记文件版本或内容无效。";
    json without_key_id = route_json();
    without_key_id.erase("keyId");
    json extra_member = route_json();
    extra_member["futureField"] = true;
    json slots_object = route_json();
    // Nested pairs whose first element is a string become a JSON object, while the flat list of
    // strings given to slots_array below becomes an array; only the object form is accepted.
    slots_object["desktop"] = {{"sonnet", "s"}, {"oneMillionContext", false}};
    json slots_array = route_json();
    slots_array["desktop"] = {"s", "o"};

    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // Text of the wrong shape gets the damaged message; a well-formed registry with a wrong
    // version, too many routes or a port outside 8000 to 8999 gets the invalid one. Port 70000
    // exceeds the 16-bit maximum of 65535 and counts as damaged, unlike 9000. Unknown members are
    // ignored, but a repeated key is refused.
    std::vector<Case> cases = {
        {"valid", registry_json().dump(), "ok"},
        {"spaces around", "  \n" + registry_json().dump() + "\n ", "ok"},
        {"trailing text", registry_json().dump() + "x", damaged},
        {"port 8000", json{{"version", 1}, {"port", 8000}, {"routes", json::array()}}.dump(), "ok"},
        {"port 8999", json{{"version", 1}, {"port", 8999}, {"routes", json::array()}}.dump(), "ok"},
        {"port 7999", json{{"version", 1}, {"port", 7999}, {"routes", json::array()}}.dump(), invalid},
        {"port 9000", json{{"version", 1}, {"port", 9000}, {"routes", json::array()}}.dump(), invalid},
        {"port 70000", json{{"version", 1}, {"port", 70000}, {"routes", json::array()}}.dump(), damaged},
        {"version 2", json{{"version", 2}, {"port", 8267}, {"routes", json::array()}}.dump(), invalid},
        {"no routes member", json{{"version", 1}, {"port", 8267}}.dump(), damaged},
        {"route without keyId", registry_json(json::array({without_key_id})).dump(), damaged},
        {"unknown member", registry_json(json::array({extra_member})).dump(), "ok"},
        {"slots as an object", registry_json(json::array({slots_object})).dump(), "ok"},
        {"slots as an array", registry_json(json::array({slots_array})).dump(), damaged},
        {"repeated key", R"({"version":1,"port":8267,"port":8268,"routes":[]})", damaged},
        {"snake case", R"({"version":1,"port":8267,"routes":[{"id":"x","key_id":7}]})", damaged},
        {"not JSON", "{", damaged},
    };
    // These routes share one id, so the reader does not insist on unique ids. The limit is
    // inclusive: 128 routes pass, and the one pushed afterwards makes 129 and fails.
    json many = json::array();
    for (int i = 0; i < 128; ++i) many.push_back(route_json());
    cases.push_back({"128 routes", registry_json(many).dump(), "ok"});
    many.push_back(route_json());
    cases.push_back({"129 routes", registry_json(many).dump(), invalid});

    for (const Case& c : cases) EXPECT_EQ(read_message(c.text), c.expected) << c.name;
}

TEST(RegistryText, FillsAbsentMembersAndWritesThemBackInOrder) {
    auto read = read_registry_text(registry_json().dump());
    ASSERT_TRUE(read);
    // Refers into the read result, which must outlive it; the edits further down are made on a
    // copy.
    const RouteRecord& route = read->routes.at(0);
    EXPECT_EQ(route.protocol, "");
    EXPECT_FALSE(route.desktop.has_value());
    EXPECT_TRUE(route.model_aliases.empty());
    EXPECT_FALSE(route.supports_thinking);

    Registry registry = *read;
    // Positional values: four model names, their four 1m counterparts, then the flag. Most fields
    // are strings, so reordering them would still compile and show up only in the expected text.
    registry.routes[0].desktop = ClaudeDesktopModels{"s", "o", "h", "f", "", "", "", "", false};
    registry.routes[0].model_max_output_tokens = {{"m1", 64000}};
    // Compared byte for byte: two-space indent, no final newline, and members in a fixed order
    // that is not alphabetical, so the writer cannot rely on the sorted keys of a default
    // nlohmann::json object. Do not reindent the literal.
    const std::string expected = R"({
  "version": 1,
  "port": 8267,
  "routes": [
    {
      "id": "0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80",
      "keyId": 7,
      "clientId": "claude-desktop",
      "upstreamBase": "https://relay.example/v1",
      "models": [
        "m1",
        "m2"
      ],
      "modelAliases": {},
      "defaultModel": "m1",
      "desktop": {
        "sonnet": "s",
        "opus": "o",
        "haiku": "h",
        "fable": "f",
        "sonnet1m": "",
        "opus1m": "",
        "haiku1m": "",
        "fable1m": "",
        "oneMillionContext": false
      },
      "protocol": "",
      "maxOutputTokens": 0,
      "modelMaxOutputTokens": {
        "m1": 64000
      },
      "supportsThinking": false
    }
  ]
})";
    EXPECT_EQ(write_registry_text(registry), expected);
    auto again = read_registry_text(expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->routes[0].desktop->fable, "f");
}

TEST(RegistryFile, LoadsSavesAndLimitsItsSize) {
    testing::TempHome home;
    // A missing file is a success holding an empty optional, which lets a caller tell "not set up
    // yet" from a failed read.
    auto missing = load_bridge_registry();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    Registry registry;
    registry.port = 8300;
    ASSERT_TRUE(save_bridge_registry(registry));
    EXPECT_EQ(bridge_registry_path(),
              home.config_home() / "cloud.tessaro.varnelai" / "local-bridge-routes.json");
    auto loaded = load_bridge_registry();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ((*loaded)->port, 8300);

    // Exactly 1 MiB is read (white space pads the object); one byte more is refused unread.
    std::string text = write_registry_text(registry);
    // With 100 bytes of text this would append 1048476 spaces, reaching 1048576 exactly. It relies
    // on the reader accepting trailing white space.
    text.append(max_registry_bytes - text.size(), ' ');
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next load.
    std::ofstream(bridge_registry_path(), std::ios::binary) << text;
    EXPECT_TRUE(load_bridge_registry());
    std::ofstream(bridge_registry_path(), std::ios::binary | std::ios::app) << ' ';
    auto too_large = load_bridge_registry();
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, "本地链路登记文件超过限制。");
}

TEST(RemoveRegistryRoute, KeepsTheOthersInOrder) {
    std::vector<RouteRecord> routes(4);
    routes[0].id = "a";
    routes[1].id = "b";
    routes[2].id = "c";
    routes[3].id = "b";
    // Both routes with id "b" go, and "x", which matches nothing, is ignored without an error.
    remove_registry_route(routes, {"b", "x"});
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].id, "a");
    EXPECT_EQ(routes[1].id, "c");
}

TEST(UpstreamBaseCheck, AcceptsOnlyTheRelayHttpsV1Gateway) {
    const UpstreamRule rule{"https", "relay.example", 443};
    const std::string refused = "本地链路仅允许访问Varnel Corvane 的 HTTPS /v1 接口。";
    // A URL without a port counts as 443 and the host is compared without regard to case, but the
    // path must be exactly /v1, with no trailing slash, query, fragment or user info.
    const std::pair<std::string, std::string> cases[] = {
        {"https://relay.example/v1", ""},
        {"https://relay.example:443/v1", ""},
        {"https://RELAY.EXAMPLE/v1", ""},
        {"https://relay.example:8443/v1", refused},
        {"http://relay.example/v1", refused},
        {"https://relay.example/v1/", refused},
        {"https://relay.example/v1/messages", refused},
        {"https://relay.example/v1?x=1", refused},
        {"https://relay.example/v1#x", refused},
        {"https://user:pw@relay.example/v1", refused},
        {"https://other.example/v1", refused},
        {"not a url", "本地链路的上游地址无效。"},
    };
    for (const auto& [url, expected] : cases) {
        base::Status checked = check_bridge_upstream_base(url, rule);
        EXPECT_EQ(checked ? std::string() : checked.error().message, expected) << url;
    }
    // Called without a rule, the check accepts the relay host set at build time.
    EXPECT_TRUE(check_bridge_upstream_base(std::string("https://") +
                                           std::string(relay::build_config::relay_host) + "/v1"));
}

TEST(LinkIds, AcceptTheStandardUuidForms) {
    // Hex digits of either case pass, with or without hyphens, in braces or behind urn:uuid:. The
    // refused texts are one digit short, have an underscore for a hyphen, contain non-hex
    // characters, or are empty.
    const std::pair<std::string, bool> cases[] = {
        {"0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80", true},
        {"0F8C3A52-9E4B-4C8E-A1D2-3B4C5D6E7F80", true},
        {"0f8c3a529e4b4c8ea1d23b4c5d6e7f80", true},
        {"{0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80}", true},
        {"urn:uuid:0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80", true},
        {"0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f8", false},
        {"0f8c3a52-9e4b-4c8e-a1d2_3b4c5d6e7f80", false},
        {"g f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_uuid_text(text), valid) << text;

    auto braced = bridge_credential_entry("{0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80}", "token");
    ASSERT_TRUE(braced);
    // The account keeps the braces as given, so the id text must be spelled the same way whenever
    // the entry is looked up.
    EXPECT_EQ(braced->account(), "local-bridge/{0f8c3a52-9e4b-4c8e-a1d2-3b4c5d6e7f80}/token");
    auto refused = bridge_credential_entry("route-1", "token");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "本地链路标识无效。");
}

TEST(DefaultRouteProtocol, IsResponsesWhenNoneIsGiven) {
    EXPECT_EQ(default_route_protocol(std::nullopt), "openai_responses");
    EXPECT_EQ(default_route_protocol(std::string("anthropic_messages")), "anthropic_messages");
    // Only an absent value selects the default; an empty string, which is what a route read
    // without a protocol holds, passes through unchanged.
    EXPECT_EQ(default_route_protocol(std::string("")), "");
}

}  // namespace
}  // namespace varnel::bridge
