/*
 * Checks the rules that turn a client request into an upstream one: choosing the route model,
 * estimating tokens, reading and limiting max_tokens, rewriting a passthrough body and preparing
 * its retry, mapping the relay's status and listing the models. The functions under test are
 * called directly with hand-built routes and JSON values, without a server. Rules with many
 * branches are laid out as tables that one loop runs through, so changing a rule means changing
 * its row. Each test builds its own route, and nothing is shared between tests.
 */
#include "local_bridge/route_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace varnel::bridge {
namespace {

using nlohmann::json;

// Fills just the two fields that the model lookup starts from. Aliases, desktop slots and limits
// keep their defaults, so a test sets the ones it is about.
BridgeRoute route_with(std::vector<std::string> models, std::string default_model = "") {
    BridgeRoute route;
    route.record.models = std::move(models);
    route.record.default_model = std::move(default_model);
    return route;
}

TEST(ResolveBridgeModel, FollowsTheFirstRuleThatDecides) {
    BridgeRoute plain = route_with({"gpt-a", "gpt-b", "sonnet"}, "gpt-a");

    BridgeRoute aliased = plain;
    // The first alias hides a listed model: gpt-b is in models, yet the lookup ends at the alias
    // and fails because its target is not listed. The second shows that a target is not resolved
    // again: short gives gpt-b and is not followed on to missing.
    aliased.record.model_aliases = {{"gpt-b", "missing"}, {"short", "gpt-b"}};

    BridgeRoute desktop = route_with({"gpt-a", "gpt-b", "gpt-c"}, "gpt-a");
    desktop.record.desktop = ClaudeDesktopModels{};
    desktop.record.desktop->sonnet = "gpt-b";
    desktop.record.desktop->opus = "gpt-c";
    desktop.record.desktop->haiku = "gpt-a";
    desktop.record.desktop->fable = "not-listed";
    // Differs from haiku so that reading the wrong slot shows up: claude-3-5-haiku-latest has to
    // give gpt-a, not gpt-c.
    desktop.record.desktop->haiku1m = "gpt-c";

    struct Case {
        const BridgeRoute* route;
        std::string name;
        std::optional<std::string> expected;
    };
    // The rows pin the order of the rules: alias, exact listed name, then slot. Without a desktop
    // mapping a slot name takes the default model. With one, the slot's model must itself be
    // listed, so fable ends with no model instead of falling back to gpt-a.
    const Case cases[] = {
        {&plain, "gpt-b", "gpt-b"},
        {&plain, "GPT-B", std::nullopt},  // exact, case-sensitive
        {&plain, "sonnet", "sonnet"},     // a listed model wins over the slot rule
        {&plain, "opus", "gpt-a"},        // no desktop: the default model
        {&plain, "claude-opus-4", "gpt-a"},
        {&aliased, "short", "gpt-b"},
        {&aliased, "gpt-b", std::nullopt},  // alias to a missing target, though listed itself
        {&desktop, "sonnet", "gpt-b"},
        {&desktop, "opus", "gpt-c"},
        {&desktop, "fable", std::nullopt},  // the slot's model is not a route model
        {&desktop, "claude-3-5-haiku-latest", "gpt-a"},
        {&desktop, "claude-x-opus-sonnet-1", "gpt-b"},  // sonnet is looked for first
        {&desktop, "claude-haiku", std::nullopt},       // a slot word needs a hyphen on each side
        {&desktop, "my-opus-model", std::nullopt},      // only names beginning with "claude-"
        {&desktop, "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_bridge_model(*c.route, c.name), c.expected) << c.name;
    }
}

// The figures fit one token per started three bytes of text plus 3 for each object key. The model
// entry is 3 + 2 + 1 = 6. The messages entry has three keys, so 9, then 3 + 2 + 3 for their names
// and 2 + 2 for user and hello, 21 in all.
TEST(EstimateRequestTokens, CountsTextKeysAndImages) {
    // 6 for the model entry, 21 for the messages entry.
    json body = {{"model", "abc"}, {"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}};
    EXPECT_EQ(estimate_request_tokens(body), 27u);
    // An image counts 4096 whatever it holds; signature, data and max_tokens add nothing.
    json image = {{"type", "image"}, {"source", {{"data", std::string(100'000, 'A')}}}};
    EXPECT_EQ(estimate_request_tokens(image), 4096u);
    EXPECT_EQ(estimate_request_tokens(json{{"signature", "x"}, {"data", "y"}, {"max_tokens", 5}}), 0u);
    EXPECT_EQ(estimate_request_tokens(json::array()), 0u);
    EXPECT_EQ(estimate_request_tokens(nullptr), 1u);
    EXPECT_EQ(estimate_request_tokens("\xe4\xbd\xa0"), 1u);  // three UTF-8 bytes
    EXPECT_EQ(estimate_request_tokens("abcd"), 2u);
}

// Zero is a valid request and comes back as 0. A value beyond 32 bits is capped, not wrapped:
// 5'000'000'000 gives 4'294'967'295, where plain narrowing would give 705'032'704.
TEST(RequestedMaxTokens, FallsBackOnAnythingButANonNegativeInteger) {
    EXPECT_EQ(requested_max_tokens(json::array()), 8192u);
    EXPECT_EQ(requested_max_tokens(json::object()), 8192u);
    EXPECT_EQ(requested_max_tokens(json{{"max_tokens", -1}}), 8192u);
    EXPECT_EQ(requested_max_tokens(json{{"max_tokens", 1.5}}), 8192u);
    EXPECT_EQ(requested_max_tokens(json{{"max_tokens", "100"}}), 8192u);
    EXPECT_EQ(requested_max_tokens(json{{"max_tokens", 0}}), 0u);
    EXPECT_EQ(requested_max_tokens(json{{"max_tokens", 5'000'000'000ull}}),
              std::numeric_limits<std::uint32_t>::max());
}

TEST(PassthroughRewrite, SetsModelLimitsAndThinking) {
    BridgeRoute route = route_with({"up"}, "up");
    struct Case {
        json body;
        // 0 stands for no route limit; the request for 100'000 is then held to 32'768.
        std::uint32_t route_limit;
        // When set, it replaces the route limit even if it is larger: with 50 on the route and
        // 64'000 here, a request for 100'000 is sent as 64'000.
        std::optional<std::uint32_t> model_limit;
        bool thinking;
        json expected;
    };
    // With thinking supported, a missing or adaptive block becomes enabled with a budget of 2048,
    // a disabled one keeps its type but gains the budget, and a value that is not an object passes
    // unchanged. Without support, thinking and effort are removed, and output_config goes too once
    // nothing is left in it.
    const Case cases[] = {
        {{{"model", "x"}}, 0, std::nullopt, false, {{"model", "up"}, {"max_tokens", 8192}}},
        {{{"model", "x"}, {"max_tokens", 0}}, 0, std::nullopt, false, {{"model", "up"}, {"max_tokens", 1}}},
        {{{"model", "x"}, {"max_tokens", 100'000}},
         0,
         std::nullopt,
         false,
         {{"model", "up"}, {"max_tokens", 32'768}}},
        {{{"model", "x"}, {"max_tokens", 100'000}},
         50,
         64'000,
         false,
         {{"model", "up"}, {"max_tokens", 64'000}}},
        {{{"model", "x"}, {"max_tokens", 100}},
         50,
         std::nullopt,
         false,
         {{"model", "up"}, {"max_tokens", 50}}},
        {{{"model", "x"}},
         0,
         std::nullopt,
         true,
         {{"model", "up"},
          {"max_tokens", 8192},
          {"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}}}},
        {{{"model", "x"}, {"thinking", {{"type", "adaptive"}}}},
         0,
         std::nullopt,
         true,
         {{"model", "up"},
          {"max_tokens", 8192},
          {"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}}}},
        {{{"model", "x"}, {"thinking", {{"type", "disabled"}}}},
         0,
         std::nullopt,
         true,
         {{"model", "up"},
          {"max_tokens", 8192},
          {"thinking", {{"type", "disabled"}, {"budget_tokens", 2048}}}}},
        {{{"model", "x"}, {"thinking", "on"}},
         0,
         std::nullopt,
         true,
         {{"model", "up"}, {"max_tokens", 8192}, {"thinking", "on"}}},
        {{{"model", "x"}, {"thinking", {{"type", "enabled"}}}, {"output_config", {{"effort", "high"}}}},
         0,
         std::nullopt,
         false,
         {{"model", "up"}, {"max_tokens", 8192}}},
        {{{"model", "x"}, {"output_config", {{"effort", "high"}, {"format", "json"}}}},
         0,
         std::nullopt,
         false,
         {{"model", "up"}, {"max_tokens", 8192}, {"output_config", {{"format", "json"}}}}},
    };
    for (const Case& c : cases) {
        BridgeRoute r = route;
        r.record.max_output_tokens = c.route_limit;
        if (c.model_limit) r.record.model_max_output_tokens["up"] = *c.model_limit;
        r.record.supports_thinking = c.thinking;
        // The rewrite works in place, so it gets a copy and c.body stays intact for the failure
        // message.
        json body = c.body;
        const std::uint32_t sent = rewrite_passthrough_body(body, r, "up");
        EXPECT_EQ(body, c.expected) << c.body.dump();
        EXPECT_EQ(sent, c.expected["max_tokens"].get<std::uint32_t>());
    }
}

TEST(PassthroughRetry, LowersMaxTokensAndDropsThinking) {
    // The body says max_tokens 1 while sent varies, so the new limit has to come from the argument
    // and not from the body. output_config is dropped whole, format included.
    const json first = {{"model", "up"},
                        {"max_tokens", 1},
                        {"thinking", {{"type", "enabled"}}},
                        {"output_config", {{"format", "json"}}}};
    // The pairs sit on the edges of the steps: from 16'385 up gives 16'384, from 8192 to 16'384
    // gives 8192, and smaller values stay as they are, so no step raises the limit.
    const std::pair<std::uint32_t, std::uint32_t> steps[] = {
        {1, 1}, {8191, 8191}, {8192, 8192}, {16'384, 8192}, {16'385, 16'384}, {64'000, 16'384}};
    for (auto [sent, retried] : steps) {
        json retry = passthrough_retry_body(first, sent);
        EXPECT_EQ(retry, (json{{"model", "up"}, {"max_tokens", retried}})) << sent;
    }
}

// Kept are 100 to 299 and 400 to 999. The rest reaches the client as 502, so a redirect is not
// handed on for it to follow.
TEST(RelayStatus, KeepsStatusesExceptRedirectsAndNonsense) {
    const std::pair<int, int> statuses[] = {{100, 100}, {299, 299}, {300, 502}, {302, 502},
                                            {399, 502}, {400, 400}, {429, 429}, {529, 529},
                                            {999, 999}, {99, 502},  {1000, 502}};
    for (auto [relay, client] : statuses) EXPECT_EQ(map_relay_status(relay), client) << relay;
}

// b before a shows that the models are not sorted, while the keys in each object are, since
// nlohmann::json keeps them in order.
TEST(ModelsList, ListsTheRouteModelsInOrder) {
    EXPECT_EQ(
        bridge_models_list({"b", "a"}).dump(),
        R"({"data":[{"display_name":"b","id":"b","type":"model"},{"display_name":"a","id":"a","type":"model"}],"has_more":false})");
}

}  // namespace
}  // namespace varnel::bridge
