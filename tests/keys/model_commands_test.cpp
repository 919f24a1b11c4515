#include "keys/model_commands.hpp"

#include "keys/key_fetch.hpp"

#include <gtest/gtest.h>

#include "keys_fixture.hpp"
#include "relay_fixture.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::KeysTest;

class ModelCommandsTest : public KeysTest {
protected:
    ModelCommandsTest() {
        relay.on("GET", api("keys/5"), FakeAnswer::envelope({{"id", 5}, {"key", " sk-key-text "}}));
        relay.on("GET", "/v1/models",
                 FakeAnswer::json(200, {{"data", {{{"id", "gpt-5"}, {"owned_by", "openai"}}}}}));
        relay.on("GET", "/v1/agent-models",
                 FakeAnswer::json(200, {{"clientId", "codex-desktop"},
                                        {"models",
                                         {{{"modelId", "gpt-5"},
                                           {"supportedProtocols", {"openai_responses"}},
                                           {"capabilities", {{"tool_calling", "supported"}}},
                                           {"configurable", true}}}}}));
    }

    // The fake relay is trusted over plain http here; the registered commands insist on https.
    DirectoryInputs loopback_inputs() {
        DirectoryInputs inputs = directory_inputs(context(), nullptr);
        inputs.relay = fake_relay_context(relay);
        inputs.relay.endpoints.api_base = state->endpoints->api_base;
        return inputs;
    }
};

TEST_F(ModelCommandsTest, EveryCommandIsRegisteredAsATask) {
    EXPECT_EQ(registry.names(),
              (std::vector<std::string>{"copy_api_key", "create_api_key", "delete_api_key",
                                        "list_agent_models", "list_import_models", "list_key_groups",
                                        "load_workspace_cache", "sync_keys", "update_api_key"}));
}

TEST_F(ModelCommandsTest, ArgumentsAndEarlyRefusals) {
    struct Case {
        std::string command;
        json args;
        json answer;  // a refusal text, or the error message
    };
    const std::vector<Case> cases = {
        {"list_agent_models",
         {{"clientId", "codex-desktop"}},
         "invalid args `keyId` for command `list_agent_models`: command list_agent_models missing required "
         "key keyId"},
        {"list_agent_models", {{"keyId", "12"}, {"clientId", "codex-desktop"}}, "invalid type"},
        {"list_agent_models", {{"keyId", 1.5}, {"clientId", "codex-desktop"}}, "invalid type"},
        {"list_agent_models",
         {{"keyId", 9223372036854775807ULL + 1}, {"clientId", "codex-desktop"}},
         "invalid"},
        {"list_agent_models",
         {{"keyId", 0}, {"clientId", "codex-desktop"}},
         "请先选择有效的 API Key 和 Agent。"},
        {"list_agent_models", {{"keyId", 5}, {"clientId", "codex-cli"}}, "请先选择有效的 API Key 和 Agent。"},
        {"list_agent_models",
         {{"keyId", 5}, {"clientId", "Claude-desktop"}},
         "请先选择有效的 API Key 和 Agent。"},
        {"list_import_models", {{"keyId", 0}}, "The API key ID is invalid."},
        {"list_import_models", json::object(), "missing required key keyId"},
        {"list_agent_models",
         {{"keyId", 5}, {"clientId", "codex-desktop"}},
         "The local session is unavailable."},
        {"list_import_models", {{"keyId", 5}}, "The local session is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        json rejected = rejection(invoke(c.command, c.args));
        const std::string text =
            rejected.is_string() ? rejected.get<std::string>() : rejected["message"].get<std::string>();
        EXPECT_NE(text.find(c.answer.get<std::string>()), std::string::npos) << text;
    }
    EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(ModelCommandsTest, AKeyThatCannotBeFetchedIsUnavailable) {
    sign_in();
    for (FakeAnswer answer : {FakeAnswer::json(404, {{"message", "no key"}}),
                              FakeAnswer::envelope_error(3, "x"), FakeAnswer::envelope({{"key", "no id"}})}) {
        relay.on("GET", api("keys/6"), answer);
        for (const json& args : {json{{"keyId", 6}}, json{{"keyId", 6}, {"clientId", "claude-desktop"}}}) {
            json error =
                rejection(invoke(args.size() == 1 ? "list_import_models" : "list_agent_models", args));
            EXPECT_EQ(error["code"], "invalidInput");
            EXPECT_EQ(error["message"], "The API key requested for import is unavailable.");
        }
    }
    EXPECT_TRUE(relay.requests_to("GET", "/v1/models").empty());
}

TEST_F(ModelCommandsTest, TheKeysOwnTextGoesToTheGatewayOverHttpsOnly) {
    sign_in();
    // The registered command keeps the production rule: a plain-http gateway is refused.
    EXPECT_EQ(rejection(invoke("list_import_models", {{"keyId", 5}}))["message"],
              "模型网关地址不在可信服务域名内。");
    EXPECT_TRUE(relay.requests_to("GET", "/v1/models").empty());

    auto models = list_import_models(context(), loopback_inputs().relay, 5);
    ASSERT_TRUE(models.ok()) << models.error().message;
    EXPECT_EQ(
        write_import_models(*models).dump(),
        R"([{"slug":"gpt-5","displayName":"gpt-5","ownedBy":"openai","id":"gpt-5","contextWindow":null}])");
    auto sent = relay.requests_to("GET", "/v1/models");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-key-text");
    EXPECT_EQ(relay.requests_to("GET", api("keys/5"))[0].header("Authorization"),
              std::string("Bearer ") + testing::access_token);
}

TEST_F(ModelCommandsTest, ListAgentModelsBuildsTheDirectory) {
    sign_in();
    auto directory = list_agent_models(context(), loopback_inputs(), 5, "codex-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    EXPECT_EQ(write_agent_model_directory(*directory)["models"][0]["modelId"], "gpt-5");
    EXPECT_EQ(relay.requests_to("GET", "/v1/agent-models")[0].header("Authorization"), "Bearer sk-key-text");

    // The bridge status comes from the state's bridge: no server runs here.
    relay.on("GET", "/v1/agent-models",
             FakeAnswer::json(
                 200, {{"clientId", "claude-desktop"},
                       {"missingClaudeDesktopSlots", {"opus"}},
                       {"models",
                        {{{"modelId", "claude-opus-4"}, {"supportedProtocols", {"anthropic_messages"}}}}}}));
    auto claude = list_agent_models(context(), loopback_inputs(), 5, "claude-desktop");
    ASSERT_TRUE(claude.ok()) << claude.error().message;
    ASSERT_TRUE(claude->local_bridge.has_value());
    EXPECT_FALSE(claude->local_bridge->running);
    EXPECT_EQ(write_agent_model_directory(*claude)["localBridge"]["port"], nullptr);
}

}  // namespace
}  // namespace varnel::keys

namespace varnel::keys {
namespace {

TEST(KeyFetchTest, TheIdIsWrittenInDecimalWithItsSign) {
    testing::FakeRelay relay;
    relay.on("GET", "/api/v1/keys/-1", testing::FakeAnswer::envelope({{"id", -1}, {"key", " k "}}));
    auto record = fetch_api_key(fake_relay_context(relay), "tok", -1);
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_EQ(record->key, " k ");
    EXPECT_EQ(key_path(9223372036854775807), "keys/9223372036854775807");
}

}  // namespace
}  // namespace varnel::keys
