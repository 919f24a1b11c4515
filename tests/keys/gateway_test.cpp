/*
 * Drives fetch_agent_model_directory and fetch_gateway_models against a scripted relay and checks
 * the request that goes out, the value that comes back, and the code, message and retry flag of
 * failures. The relay's address, the allowed hosts and the scheme reach both calls through a
 * RelayContext. A test scripts an answer, makes the call and then looks at the result or the
 * recorded requests; loops clear the scripts first, so a row meets its own answer. The list reader
 * is also tested directly on JSON values, with no request involved.
 */
#include "keys/gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_fixture.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRelay;

// gtest builds a new fixture object for each test, so these two members start afresh every time;
// within one test they carry over from row to row.
class GatewayTest : public ::testing::Test {
protected:
    FakeRelay relay;
    // Built from relay, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    RelayContext context = fake_relay_context(relay);
};

TEST_F(GatewayTest, RefusesBeforeSendingTheKeyAnywhereUnsafe) {
    struct Case {
        std::string key;
        std::string gateway_base;
        std::vector<std::string> hosts;
        std::string scheme;
        std::string message;
    };
    const std::string base = relay.url("/v1");
    // Each row breaks one thing. The first key consists of blanks, among them the ideographic
    // space U+3000, so nothing is left after trimming. The next three keep the address and change
    // the scheme or the host list; an empty list allows no host at all, and a wrong scheme gets
    // the same message as a wrong host. The last address does not parse as a URL and has a message
    // of its own.
    const std::vector<Case> cases = {
        {" \t\u3000", base, {"127.0.0.1"}, "http", "所选 API 密钥无法读取。"},
        {"sk-1", base, {"127.0.0.1"}, "https", "模型网关地址不在可信服务域名内。"},
        {"sk-1", base, {"example.com"}, "http", "模型网关地址不在可信服务域名内。"},
        {"sk-1", base, {}, "http", "模型网关地址不在可信服务域名内。"},
        {"sk-1", "not a url", {"127.0.0.1"}, "http", "模型网关地址无效。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + c.gateway_base);
        // A copy, so each row starts from the working context and the fixture's own stays
        // unchanged.
        RelayContext ctx = context;
        ctx.endpoints.gateway_base = c.gateway_base;
        ctx.endpoints.hosts = c.hosts;
        ctx.gateway_scheme = c.scheme;
        auto models = fetch_gateway_models(ctx, c.key);
        ASSERT_FALSE(models.ok());
        EXPECT_EQ(base::error_code_text(models.error().code), "invalidInput");
        EXPECT_EQ(models.error().message, c.message);
        auto directory = fetch_agent_model_directory(ctx, c.key, "codex-desktop");
        ASSERT_FALSE(directory.ok());
        EXPECT_EQ(directory.error().message, c.message);
    }
    // One count covers ten calls, five rows times two functions. A check that ran only after
    // sending would show here even if its error message were right.
    EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(GatewayTest, DirectoryRequestCarriesTheClientAndTheTrimmedKey) {
    // The answer has to name the client of the call: a directory for another client is refused,
    // and the test would stop at the assertion below.
    relay.on("GET", "/v1/agent-models", FakeAnswer::json(200, {{"clientId", "codex-desktop"}}));
    auto directory = fetch_agent_model_directory(context, "  sk-abc \n", "codex-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    auto requests = relay.requests_to("GET", "/v1/agent-models");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].param("client_id"), "codex-desktop");
    // The blanks and the line break around the key are gone: "  sk-abc \n" goes out as "Bearer
    // sk-abc". Left in, the line break would corrupt the header.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-abc");
}

TEST_F(GatewayTest, DirectoryReplies) {
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string code;
        std::string message;
        // Defaults to false, so a row states it only when the failure may be tried again; here
        // those are the two 5xx rows.
        bool retryable = false;
    };
    // A 404 or 405 means that the relay has no such path and gives a fixed text, whatever the body
    // holds and even if it broke off. A 5xx shows the body's message, trimmed from " broken " to
    // "broken", or the status when the body is unreadable. A 200 that does not read as a directory
    // gives the format message. An envelope is not unwrapped: it reads as a directory without the
    // expected client, so it fails the client check with a different code.
    const std::vector<Case> cases = {
        {"405", FakeAnswer::json(405, {{"message", "nope"}}), "network_error",
         "当前 Corvane 服务尚未提供 Agent 模型目录，请先升级 Corvane 后再配置。"},
        {"404", FakeAnswer::text(404, ""), "network_error",
         "当前 Corvane 服务尚未提供 Agent 模型目录，请先升级 Corvane 后再配置。"},
        {"500", FakeAnswer::json(500, {{"message", " broken "}}), "network_error", "broken", true},
        {"envelope", FakeAnswer::envelope({{"clientId", "claude-desktop"}}), "configurationError",
         "Agent 模型目录与当前客户端不匹配，请刷新密钥与模型后重试。"},
        {"other client", FakeAnswer::json(200, {{"client_id", "codex-desktop"}}), "configurationError",
         "Agent 模型目录与当前客户端不匹配，请刷新密钥与模型后重试。"},
        {"not json", FakeAnswer::text(200, "<html>"), "network_error",
         "Agent 模型目录格式无效，请检查 Corvane 版本。"},
        {"body broken off", cut_off_answer(200), "network_error",
         "Agent 模型目录格式无效，请检查 Corvane 版本。"},
        {"404 broken off", cut_off_answer(404), "network_error",
         "当前 Corvane 服务尚未提供 Agent 模型目录，请先升级 Corvane 后再配置。"},
        {"502 broken off", cut_off_answer(502), "network_error", "request failed with HTTP 502 Bad Gateway",
         true},
        {"null model id",
         FakeAnswer::json(200, {{"clientId", "claude-desktop"}, {"models", {{{"modelId", nullptr}}}}}),
         "network_error", "Agent 模型目录格式无效，请检查 Corvane 版本。"},
        {"bridge without notice",
         FakeAnswer::json(
             200, {{"clientId", "claude-desktop"}, {"localBridge", {{"protocol", "x"}, {"running", true}}}}),
         "network_error", "Agent 模型目录格式无效，请检查 Corvane 版本。"},
        {"duplicate member",
         FakeAnswer::text(200, R"({"clientId":"claude-desktop","groupId":1,"group_id":2})",
                          "application/json"),
         "network_error", "Agent 模型目录格式无效，请检查 Corvane 版本。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's answer for the same path before the next one is scripted.
        relay.clear_scripts();
        relay.on("GET", "/v1/agent-models", c.answer);
        auto directory = fetch_agent_model_directory(context, "sk-1", "claude-desktop");
        ASSERT_FALSE(directory.ok());
        EXPECT_EQ(base::error_code_text(directory.error().code), c.code);
        EXPECT_EQ(directory.error().message, c.message);
        EXPECT_EQ(directory.error().retryable, c.retryable);
    }
}

TEST_F(GatewayTest, DirectoryDropsTheRelaysBridgeAndReadsAliases) {
    // The reply mixes main names and aliases. Its bridge is complete and would read well, so the
    // null expected below shows that the fetch itself drops what the relay says about a bridge.
    // The entry's configurationProtocol is sent as well and does not reach the result either.
    relay.on("GET", "/v1/agent-models",
             FakeAnswer::json(200, {{"client_id", "claude-desktop"},
                                    {"group_id", 9},
                                    {"model", "claude-opus-4"},
                                    {"missing_claude_desktop_slots", {"haiku"}},
                                    {"claude_desktop_models", {{"opus", "claude-opus-4"}}},
                                    {"localBridge", {{"protocol", "x"}, {"running", true}, {"notice", "n"}}},
                                    {"models",
                                     {{{"model_id", "claude-opus-4"},
                                       {"display_name", "Opus"},
                                       {"release_date", nullptr},
                                       {"configurationProtocol", "anthropic_messages"},
                                       {"max_output_tokens", 64000},
                                       {"claude_desktop_slot", "opus"},
                                       {"metadata_source", "relay"},
                                       {"capability_sources", {{"tool_calling", "catalogue"}}}}}}}));
    auto directory = fetch_agent_model_directory(context, "sk-1", "claude-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    nlohmann::ordered_json written = write_agent_model_directory(*directory);
    // ordered_json compares objects member by member in sequence, so this text fixes the order
    // too, with model last. Members the relay left out appear with their defaults, such as false
    // for configurable.
    EXPECT_EQ(written, nlohmann::ordered_json::parse(R"({
        "clientId":"claude-desktop","groupId":9,
        "models":[{"modelId":"claude-opus-4","displayName":"Opus","releaseDate":null,"supportedProtocols":[],
                   "capabilities":{},"capabilitySources":{"tool_calling":"catalogue"},"metadataSource":"relay",
                   "claudeDesktopSlot":"opus","maxOutputTokens":64000,"configurable":false,"reasons":[],
                   "recommended":false}],
        "claudeDesktopModels":{"sonnet":"","opus":"claude-opus-4","haiku":"","fable":"","sonnet1m":"",
                               "opus1m":"","haiku1m":"","fable1m":"","oneMillionContext":false},
        "missingClaudeDesktopSlots":["haiku"],"localBridge":null,"model":"claude-opus-4"})"));
}

TEST_F(GatewayTest, ClaudeDesktopEntriesRefusedOnlyForSlotsBecomeConfigurable) {
    // What an entry needs before it can be opened; the row that leaves out tool_calling stays
    // refused.
    const json capable = {{"text_generation", "supported"}, {"tool_calling", "supported"}};
    // Reasons arrive as plain text, so the two slot refusals are recognised by their wording. A
    // change of wording on one side alone would leave the entries refused.
    const std::string not_assigned = "Claude Desktop slot is not assigned";
    const std::string all_four = "Claude Desktop requires all four explicitly assigned slots";
    struct Case {
        std::string name;
        json item;
        json missing;
        bool configurable;
    };
    // Null for caps stands for the capable set. The set cannot be the default argument itself,
    // because a default argument may not use a local variable.
    auto item = [&](json reasons, json protocols = {"anthropic_messages"}, json caps = nullptr) {
        return json{{"modelId", "m"},
                    {"supportedProtocols", protocols},
                    {"capabilities", caps.is_null() ? capable : caps},
                    {"reasons", reasons},
                    {"configurable", false}};
    };
    // The first two rows meet all the conditions: nothing but slot reasons, at least one missing
    // slot, the anthropic_messages protocol and the needed capabilities. Each later row breaks one
    // of them. An entry refused without any reason stays refused, since nothing ties its refusal
    // to the slots.
    const std::vector<Case> cases = {
        {"one slot reason", item({not_assigned}), {"haiku"}, true},
        {"both slot reasons", item({not_assigned, all_four}), {"haiku"}, true},
        {"another reason too", item({not_assigned, "quota"}), {"haiku"}, false},
        {"no reasons", item(json::array()), {"haiku"}, false},
        {"no missing slots", item({not_assigned}), json::array(), false},
        {"responses only", item({not_assigned}, {"openai_responses"}), {"haiku"}, false},
        {"tools unknown",
         item({not_assigned}, {"anthropic_messages"}, {{"text_generation", "supported"}}),
         {"haiku"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        relay.on("GET", "/v1/agent-models",
                 FakeAnswer::json(200, {{"clientId", "claude-desktop"},
                                        {"missingClaudeDesktopSlots", c.missing},
                                        {"models", {c.item}}}));
        auto directory = fetch_agent_model_directory(context, "sk-1", "claude-desktop");
        ASSERT_TRUE(directory.ok()) << directory.error().message;
        ASSERT_EQ(directory->models.size(), 1u);
        EXPECT_EQ(directory->models[0].configurable, c.configurable);
        // Opening an entry also empties its reasons, while a refused entry keeps them. The second
        // half of the condition is for the row whose list was empty from the start.
        EXPECT_EQ(directory->models[0].reasons.empty(), c.configurable || c.item["reasons"].empty());
        // The list of missing slots stays in the directory even when an entry was opened because
        // of it.
        EXPECT_EQ(directory->missing_claude_desktop_slots.size(), c.missing.size());
    }
    // The rule is Claude Desktop's alone.
    relay.clear_scripts();
    // The entry is the same as in the first row, which became configurable, so the client is what
    // makes the difference.
    relay.on("GET", "/v1/agent-models",
             FakeAnswer::json(200, {{"clientId", "codex-desktop"},
                                    {"missingClaudeDesktopSlots", {"haiku"}},
                                    {"models", {item({not_assigned})}}}));
    auto codex = fetch_agent_model_directory(context, "sk-1", "codex-desktop");
    ASSERT_TRUE(codex.ok());
    EXPECT_FALSE(codex->models[0].configurable);
}

TEST_F(GatewayTest, ModelListBodiesUnwrapToTheSameModels) {
    const json models = json::array({{{"id", "gpt-5"}, {"owned_by", "openai"}}, {{"id", "claude-opus-4"}}});
    // The list may stand bare, under data, under two levels of data, or in an envelope within an
    // envelope. A code may be absent, the number 0 or the text "0"; each of these counts as
    // success.
    const std::vector<json> bodies = {
        models,
        {{"object", "list"}, {"data", models}},
        {{"code", 0}, {"data", models}},
        {{"code", "0"}, {"data", {{"data", models}}}},
        {{"code", 0}, {"data", {{"code", 0}, {"data", models}}}},
    };
    for (const json& body : bodies) {
        SCOPED_TRACE(body.dump());
        relay.clear_scripts();
        relay.on("GET", "/v1/models", FakeAnswer::json(200, body));
        auto list = fetch_gateway_models(context, "sk-1");
        ASSERT_TRUE(list.ok()) << list.error().message;
        ASSERT_EQ(list->size(), 2u);
        EXPECT_EQ((*list)[0].id, "gpt-5");
        EXPECT_EQ((*list)[0].owned_by, "openai");
        // The second model has nothing but an id, so its slug is taken from there.
        EXPECT_EQ((*list)[1].slug, "claude-opus-4");
    }
}

TEST_F(GatewayTest, ModelListFailures) {
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string message;
        bool retryable;
    };
    // Longer than the limit for messages taken from the relay: of these 300 characters, 240 are
    // expected back.
    const std::string long_message(300, 'x');
    // Only the integer 0 or the text "0" is success, so null and 0.0 fail although data is there.
    // The relay's message comes before its error, and a message that is not text gives the fixed
    // wording instead of falling through to error. A missing data member and a null one fail
    // differently: the null is handed on and then is not a list. Refusals, bad statuses and broken
    // transfers may be retried; a body that arrived whole but cannot be used may not.
    const std::vector<Case> cases = {
        {"code 1 with message", FakeAnswer::json(200, {{"code", 1}, {"message", "denied"}}), "denied", true},
        {"code 1 with error", FakeAnswer::json(200, {{"code", 1}, {"error", "bad key"}}), "bad key", true},
        {"code 1 with a number message", FakeAnswer::json(200, {{"code", 1}, {"message", 5}, {"error", "e"}}),
         "模型网关请求失败", true},
        {"code 1 bare", FakeAnswer::json(200, {{"code", 1}}), "模型网关请求失败", true},
        {"code null", FakeAnswer::json(200, {{"code", nullptr}, {"data", json::array()}}), "模型网关请求失败",
         true},
        {"code 0.0", FakeAnswer::json(200, {{"code", 0.0}, {"data", json::array()}}), "模型网关请求失败",
         true},
        {"long message", FakeAnswer::json(200, {{"code", 2}, {"message", long_message}}),
         std::string(240, 'x'), true},
        {"no data", FakeAnswer::json(200, {{"code", 0}}), "response data is missing", false},
        {"null data", FakeAnswer::json(200, {{"code", 0}, {"data", nullptr}}), "invalid response: models",
         false},
        {"object", FakeAnswer::json(200, {{"models", json::array()}}), "invalid response: models", false},
        {"not json", FakeAnswer::text(200, "oops"), "network response could not be read", false},
        {"status", FakeAnswer::json(404, {{"error", "gone"}}), "HTTP 404 Not Found: gone", true},
        {"status broken off", cut_off_answer(500), "request failed with HTTP 500 Internal Server Error",
         true},
        {"body broken off", cut_off_answer(200), "network request failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        relay.on("GET", "/v1/models", c.answer);
        auto list = fetch_gateway_models(context, "sk-1");
        ASSERT_FALSE(list.ok());
        // The code is the same for all rows, so a caller can tell these failures apart only by
        // message and retry flag.
        EXPECT_EQ(base::error_code_text(list.error().code), "network_error");
        EXPECT_EQ(list.error().message, c.message);
        EXPECT_EQ(list.error().retryable, c.retryable);
    }
}

TEST_F(GatewayTest, ModelListElements) {
    // Nine elements go in and six come out. An id that is not text is passed over, so 5 gives way
    // to model; an empty id is text, wins over model and drops the element. Ids are trimmed,
    // display names are not. The by-slug row takes its owner from ownedBy, not provider. A
    // context_window of 200000 wins over a contextWindow of 7, a fraction becomes null, and -3 is
    // kept. Elements that are no objects or have no id are skipped without failing the list.
    const json body = json::array({
        {{"id", 5}, {"model", "from-model"}},
        {{"id", ""}, {"model", "skipped"}},
        {{"id", "  spaced  "}},
        {{"slug", "by-slug"}, {"ownedBy", "o1"}, {"provider", "p"}, {"displayName", " Name "}},
        {{"id", "ctx"}, {"context_window", 200000}, {"contextWindow", 7}},
        {{"id", "frac"}, {"context_window", 1.5}},
        {{"id", "neg"}, {"context_window", -3}, {"name", "N"}},
        "not an object",
        {{"name", "no id"}},
    });
    auto models = read_gateway_models(body);
    ASSERT_TRUE(models.ok());
    nlohmann::ordered_json written = write_import_models(*models);
    EXPECT_EQ(written, nlohmann::ordered_json::parse(R"([
        {"slug":"from-model","displayName":"from-model","ownedBy":"","id":"from-model","contextWindow":null},
        {"slug":"spaced","displayName":"spaced","ownedBy":"","id":"spaced","contextWindow":null},
        {"slug":"by-slug","displayName":" Name ","ownedBy":"o1","id":"by-slug","contextWindow":null},
        {"slug":"ctx","displayName":"ctx","ownedBy":"","id":"ctx","contextWindow":200000},
        {"slug":"frac","displayName":"frac","ownedBy":"","id":"frac","contextWindow":null},
        {"slug":"neg","displayName":"N","ownedBy":"","id":"neg","contextWindow":-3}])"));
    // An empty list is a valid answer with no models, unlike a body in which no list is found.
    ASSERT_TRUE(read_gateway_models(json::array()).ok());
    EXPECT_TRUE(read_gateway_models(json::array())->empty());
}

}  // namespace
}  // namespace varnel::keys
