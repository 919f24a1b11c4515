#include "keys/directory_build.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys/directory_entries.hpp"
#include "relay_fixture.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRelay;

json relay_item(const std::string& id, json protocols, bool configurable,
                json capabilities = json::object()) {
    return {{"modelId", id},
            {"displayName", id},
            {"supportedProtocols", std::move(protocols)},
            {"capabilities", std::move(capabilities)},
            {"configurable", configurable}};
}

json gateway_list(const std::vector<std::string>& ids) {
    json data = json::array();
    for (const std::string& id : ids) data.push_back({{"id", id}});
    return {{"object", "list"}, {"data", data}};
}

std::vector<std::string> model_ids(const AgentModelDirectory& directory) {
    std::vector<std::string> ids;
    for (const auto& item : directory.models) ids.push_back(item.model_id);
    return ids;
}

class DirectoryBuildTest : public ::testing::Test {
protected:
    DirectoryInputs inputs() {
        DirectoryInputs in;
        in.relay = fake_relay_context(relay);
        in.bridge_status = [this] { return bridge; };
        in.managed_profile_models = [this] { return profile; };
        return in;
    }

    void script(const json& directory, const std::vector<std::string>& gateway_ids) {
        relay.clear_scripts();
        relay.clear_requests();
        relay.on("GET", "/v1/agent-models", FakeAnswer::json(200, directory));
        relay.on("GET", "/v1/models", FakeAnswer::json(200, gateway_list(gateway_ids)));
    }

    std::size_t model_list_requests() const { return relay.requests_to("GET", "/v1/models").size(); }

    FakeRelay relay;
    BridgeStatusView bridge{true, 8267};
    std::optional<ClaudeDesktopModels> profile;
};

TEST_F(DirectoryBuildTest, CodexWithAUsableEntryIsTheRelaysDirectory) {
    script({{"clientId", "codex-desktop"},
            {"model", "gpt-5"},
            {"models",
             {relay_item("gpt-5", {"openai_responses"}, true, {{"tool_calling", "supported"}}),
              relay_item("gpt-4", {"openai_responses"}, false)}}},
           {"other"});
    auto directory = build_agent_model_directory(inputs(), "sk-1", "codex-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    EXPECT_EQ(model_ids(*directory), (std::vector<std::string>{"gpt-5", "gpt-4"}));
    EXPECT_FALSE(directory->model.has_value());
    EXPECT_FALSE(directory->local_bridge.has_value());
    EXPECT_EQ(model_list_requests(), 0u);
}

TEST_F(DirectoryBuildTest, CodexWithoutAUsableEntryGetsKeyVisibleEntries) {
    std::vector<std::string> ids = {"listed", "ok-1", "ok-1"};
    for (int i = 0; i < 600; ++i) ids.push_back("m" + std::to_string(i));
    script({{"clientId", "codex-desktop"},
            {"models", {relay_item("listed", {"openai_responses"}, true, {{"tool_calling", "unknown"}})}}},
           ids);
    auto directory = build_agent_model_directory(inputs(), "sk-1", "codex-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    ASSERT_EQ(directory->models.size(), 128u);
    EXPECT_EQ(directory->models[1].model_id, "ok-1");
    EXPECT_EQ(directory->models[2].model_id, "m0");
    EXPECT_EQ(directory->models[127].model_id, "m125");
    EXPECT_TRUE(is_key_visible_fallback_model("codex-desktop", directory->models[1]));
    EXPECT_FALSE(is_key_visible_fallback_model("claude-desktop", directory->models[1]));
    EXPECT_EQ(model_list_requests(), 1u);

    // Only the first 512 gateway models are examined.
    std::vector<std::string> late(512, "same");
    late.push_back("beyond");
    script({{"clientId", "codex-cli"}}, late);
    auto cli = build_agent_model_directory(inputs(), "sk-1", "codex-cli");
    ASSERT_TRUE(cli.ok());
    EXPECT_EQ(model_ids(*cli), (std::vector<std::string>{"same"}));
}

TEST(KeyVisibleEntriesTest, CodexIdsThatCannotBeConfiguredAreSkipped) {
    AgentModelDirectory directory;
    directory.client_id = "codex-desktop";
    directory.models.push_back(key_visible_codex_item(ImportModel{"listed", "", "", "listed", {}}));
    std::vector<ImportModel> models;
    for (const std::string& id :
         {std::string(" lead"), std::string("trail\u3000"), std::string("tab\tinside"),
          std::string("c1\u0085inside"), std::string("del\x7f"), std::string(201, 'x'), std::string(200, 'y'),
          std::string("listed"), std::string(""), std::string("nbsp\u00a0inside")}) {
        models.push_back(ImportModel{id, "", "", id, {}});
    }
    models.push_back(ImportModel{"by-slug", "  Display ", "", "", {}});
    add_key_visible_codex_models(directory, models);
    EXPECT_EQ(model_ids(directory),
              (std::vector<std::string>{"listed", std::string(200, 'y'), "nbsp\u00a0inside", "by-slug"}));
    EXPECT_EQ(directory.models.back().display_name, "  Display ");
}

TEST(KeyVisibleEntriesTest, LocalBridgeEntriesAreDistinctAndBounded) {
    std::vector<ImportModel> models = {
        ImportModel{"a", "", "", "a", {}}, ImportModel{"a", "", "", "a", {}},
        ImportModel{" ", "", "", " ", {}},
        ImportModel{std::string(257, 'z'), "", "", std::string(257, 'z'), {}},
        ImportModel{std::string(256, 'w'), "W", "", std::string(256, 'w'), {}}};
    auto items = local_bridge_directory_items(models);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].display_name, "W");
    EXPECT_EQ(items[0].capability_sources.at("protocol"),
              "VarnelAI本地协议转换；上游 Responses 和工具能力尚未实测");
    for (int i = 0; i < 200; ++i) models.push_back(ImportModel{"n" + std::to_string(i), "", "", "", {}});
    EXPECT_EQ(local_bridge_directory_items(models).size(), 128u);
}

TEST_F(DirectoryBuildTest, ClaudeDesktopModes) {
    const json messages = {"anthropic_messages"};
    const json responses = {"openai_responses"};
    std::vector<std::string> many;
    for (int i = 0; i < 130; ++i) many.push_back("gpt-" + std::to_string(i));
    struct Case {
        std::string name;
        json directory;
        std::vector<std::string> gateway;
        std::optional<std::string> bridge_protocol;
        std::vector<std::string> ids;
        std::size_t missing_slots;
        std::size_t model_list_requests;
    };
    const std::vector<Case> cases = {
        {"direct, with a key-visible entry added",
         {{"clientId", "claude-desktop"}, {"models", {relay_item("claude-sonnet-4-5", messages, true)}}},
         {"claude-opus-4-6", "claude-opus-4-6", "my-model", "claude-3-opus"},
         std::nullopt,
         {"claude-sonnet-4-5", "claude-opus-4-6"},
         0,
         1},
        {"slot mapping",
         {{"clientId", "claude-desktop"},
          {"missingClaudeDesktopSlots", {"haiku", "fable"}},
          {"models", {relay_item("claude-sonnet-4-5", messages, false)}}},
         {},
         "anthropic_messages",
         {"claude-sonnet-4-5"},
         0,
         1},
        {"conversion",
         {{"clientId", "claude-desktop"},
          {"missingClaudeDesktopSlots", {"haiku"}},
          {"models", {relay_item("gpt-5", responses, true)}}},
         {"gpt-5", " ", "claude-opus-4-6", "gpt-5", std::string(257, 'z')},
         "openai_responses",
         {"gpt-5", "claude-opus-4-6"},
         0,
         2},
        {"conversion with an empty gateway list",
         {{"clientId", "claude-desktop"},
          {"missingClaudeDesktopSlots", {"haiku"}},
          {"claudeDesktopModels", {{"opus", "gpt-5"}}},
          {"models", {relay_item("gpt-5", responses, true)}}},
         {},
         std::nullopt,
         {},
         1,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.directory, c.gateway);
        auto directory = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
        ASSERT_TRUE(directory.ok()) << directory.error().message;
        EXPECT_EQ(model_ids(*directory), c.ids);
        EXPECT_EQ(directory->missing_claude_desktop_slots.size(), c.missing_slots);
        EXPECT_EQ(model_list_requests(), c.model_list_requests);
        ASSERT_EQ(directory->local_bridge.has_value(), c.bridge_protocol.has_value());
        if (!c.bridge_protocol) continue;
        EXPECT_EQ(directory->local_bridge->protocol, *c.bridge_protocol);
        EXPECT_TRUE(directory->local_bridge->running);
        EXPECT_EQ(directory->local_bridge->port, 8267);
        EXPECT_EQ(directory->local_bridge->notice,
                  *c.bridge_protocol == "openai_responses" ? conversion_notice : slot_mapping_notice);
    }
    // The empty-list conversion keeps what the relay assigned.
    ASSERT_EQ(model_list_requests(), 2u);

    // Conversion keeps at most 128 entries and empties every slot.
    script({{"clientId", "claude-desktop"},
            {"claudeDesktopModels", {{"opus", "x"}, {"opus1m", "y"}, {"oneMillionContext", true}}},
            {"models", json::array()}},
           many);
    bridge = BridgeStatusView{false, std::nullopt};
    auto converted = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
    ASSERT_TRUE(converted.ok());
    EXPECT_EQ(converted->models.size(), 128u);
    EXPECT_EQ(converted->models[0].metadata_source, "varnel_local_bridge_unverified");
    EXPECT_TRUE(model_supports_client("claude-desktop", converted->models[0]));
    EXPECT_TRUE(model_supports_client("claude", converted->models[0]));
    EXPECT_FALSE(model_supports_client("codex-desktop", converted->models[0]));
    ASSERT_TRUE(converted->claude_desktop_models.has_value());
    EXPECT_EQ(write_claude_desktop_models(*converted->claude_desktop_models),
              write_claude_desktop_models(ClaudeDesktopModels{}));
    ASSERT_TRUE(converted->local_bridge.has_value());
    EXPECT_FALSE(converted->local_bridge->running);
    EXPECT_FALSE(converted->local_bridge->port.has_value());
}

TEST_F(DirectoryBuildTest, ClaudeSlotsMoveToTheNewestVisibleUsableModel) {
    const json messages = {"anthropic_messages"};
    script(
        {{"clientId", "claude-desktop"},
         {"claudeDesktopModels",
          {{"opus", "claude-opus-4-6"}, {"sonnet", "claude-sonnet-4"}, {"opus1m", "o"}}},
         {"models",
          {relay_item("claude-opus-4-6", messages, true), relay_item("claude-opus-4-7", messages, true),
           relay_item("claude-opus-4-9", messages, true), relay_item("claude-sonnet-4-1", messages, false)}}},
        {"claude-opus-4-6", "claude-opus-4-7", "claude-sonnet-4-1", "claude-sonnet-4-0-20250101"});
    auto directory = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
    ASSERT_TRUE(directory.ok()) << directory.error().message;
    ASSERT_TRUE(directory->claude_desktop_models.has_value());
    // 4-9 is not visible to the key; the relay's 4-1 sonnet is not configurable, the key-visible
    // dated 4.0 is.
    EXPECT_EQ(directory->claude_desktop_models->opus, "claude-opus-4-7");
    EXPECT_EQ(directory->claude_desktop_models->sonnet, "claude-sonnet-4-0-20250101");
    EXPECT_EQ(directory->claude_desktop_models->opus1m, "o");
    EXPECT_EQ(directory->claude_desktop_models->haiku, "");
}

TEST_F(DirectoryBuildTest, CurrentModelComesFromTheManagedProfile) {
    const json directory = {{"clientId", "claude-desktop"},
                            {"model", "from-relay"},
                            {"models", {relay_item("claude-opus-4-6", {"anthropic_messages"}, true)}}};
    ClaudeDesktopModels slots;
    slots.opus = "claude-opus-4-6";
    slots.haiku = "claude-haiku-4-5";
    struct Case {
        std::optional<ClaudeDesktopModels> profile;
        std::optional<std::string> model;
    };
    const std::vector<Case> cases = {
        {slots, "claude-opus-4-6"}, {ClaudeDesktopModels{}, std::nullopt}, {std::nullopt, std::nullopt}};
    for (const Case& c : cases) {
        script(directory, {});
        profile = c.profile;
        auto built = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built->model, c.model);
        EXPECT_EQ(write_agent_model_directory(*built).contains("model"), c.model.has_value());
    }
}

TEST_F(DirectoryBuildTest, GatewayFailuresEndTheBuild) {
    relay.on("GET", "/v1/agent-models", FakeAnswer::json(200, {{"clientId", "claude-desktop"}}));
    relay.on("GET", "/v1/models", FakeAnswer::json(200, {{"code", 3}, {"message", "key disabled"}}));
    auto directory = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message, "key disabled");

    // The conversion's own model-list request fails too.
    relay.clear_scripts();
    relay.on("GET", "/v1/agent-models", FakeAnswer::json(200, {{"clientId", "claude-desktop"}}));
    relay.enqueue("GET", "/v1/models", FakeAnswer::json(200, gateway_list({"gpt-5"})));
    relay.enqueue("GET", "/v1/models", FakeAnswer::json(500, {{"message", "down"}}));
    directory = build_agent_model_directory(inputs(), "sk-1", "claude-desktop");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error().message, "down");
}

TEST(DirectoryEntryRulesTest, UsabilityByClient) {
    AgentModelDirectoryItem messages;
    messages.configurable = true;
    messages.supported_protocols = {"anthropic_messages"};
    AgentModelDirectoryItem responses_tools;
    responses_tools.configurable = true;
    responses_tools.supported_protocols = {"openai_responses"};
    responses_tools.capabilities = {{"tool_calling", "supported"}};
    AgentModelDirectoryItem responses_no_tools = responses_tools;
    responses_no_tools.capabilities = {{"tool_calling", "unknown"}};
    AgentModelDirectoryItem closed = messages;
    closed.configurable = false;
    const AgentModelDirectoryItem claude_fallback = key_visible_claude_item("claude-opus-4");
    const AgentModelDirectoryItem codex_fallback = key_visible_codex_item(ImportModel{"g", " ", "", "g", {}});
    // A fallback loses its standing with any one of its marks changed.
    AgentModelDirectoryItem with_protocols = claude_fallback;
    with_protocols.supported_protocols = {"openai_responses"};
    AgentModelDirectoryItem relay_sourced = claude_fallback;
    relay_sourced.metadata_source = "relay";
    AgentModelDirectoryItem not_configurable = claude_fallback;
    not_configurable.configurable = false;
    AgentModelDirectoryItem tools_known = codex_fallback;
    tools_known.capabilities["tool_calling"] = "supported";
    AgentModelDirectoryItem no_text_generation = codex_fallback;
    no_text_generation.capabilities.erase("text_generation");
    AgentModelDirectoryItem no_protocol = claude_fallback;
    no_protocol.configuration_protocol.reset();

    struct Case {
        std::string client;
        const AgentModelDirectoryItem* item;
        bool supports;
        bool fallback;
    };
    const std::vector<Case> cases = {
        {"claude", &messages, true, false},
        {"claude-desktop", &messages, true, false},
        {"codex-desktop", &messages, false, false},
        {"codex-cli", &responses_tools, true, false},
        {"codex-desktop", &responses_no_tools, false, false},
        {"claude-desktop", &closed, false, false},
        {"other", &messages, false, false},
        {"claude-desktop", &claude_fallback, false, true},
        {"claude", &claude_fallback, false, false},
        {"codex-desktop", &claude_fallback, false, false},
        {"codex-desktop", &codex_fallback, false, true},
        {"codex-cli", &codex_fallback, false, true},
        {"claude-desktop", &codex_fallback, false, false},
        {"claude-desktop", &with_protocols, false, false},
        {"claude-desktop", &relay_sourced, false, false},
        {"claude-desktop", &not_configurable, false, false},
        {"claude-desktop", &no_protocol, false, false},
        {"codex-desktop", &tools_known, false, false},
        {"codex-desktop", &no_text_generation, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client + " " + c.item->model_id);
        EXPECT_EQ(model_supports_client(c.client, *c.item), c.supports);
        EXPECT_EQ(is_key_visible_fallback_model(c.client, *c.item), c.fallback);
    }
    EXPECT_EQ(codex_fallback.display_name, "g");
}

}  // namespace
}  // namespace varnel::keys
