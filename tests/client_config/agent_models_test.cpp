// The agent model directory's current model comes from the managed profile once the reader is
// handed to the keys commands, as the executable does at start-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/contexts.hpp"
#include "clients/claude_paths.hpp"
#include "clients/managed_profile.hpp"
#include "keys/keys_fixture.hpp"
#include "keys/model_commands.hpp"
#include "keys/relay_fixture.hpp"

namespace varnel::clients {
namespace {

using keys::testing::FakeAnswer;
using nlohmann::json;

class AgentModelsProfileTest : public keys::testing::KeysTest {
protected:
    AgentModelsProfileTest() {
        relay.on("GET", api("keys/5"), FakeAnswer::envelope({{"id", 5}, {"key", "sk-key-text"}}));
        relay.on("GET", "/v1/models", FakeAnswer::json(200, {{"data", {{{"id", "claude-opus-4-6"}}}}}));
        sign_in();
    }

    // A directory the relay serves directly: one configurable Messages model.
    void relay_directory(const std::string& client) {
        relay.on("GET", "/v1/agent-models",
                 FakeAnswer::json(200, {{"clientId", client},
                                        {"model", "from-the-relay"},
                                        {"models",
                                         {{{"modelId", "claude-opus-4-6"},
                                           {"supportedProtocols", {"anthropic_messages", "openai_responses"}},
                                           {"capabilities", {{"tool_calling", "supported"}}},
                                           {"configurable", true}}}}}));
    }

    void write_profile(const json& profile) {
        std::filesystem::create_directories(managed_profile_path().parent_path());
        std::ofstream(managed_profile_path()) << profile.dump();
    }

    // The written directory's `model` member, or null when it is left out.
    json current_model(const std::string& client) {
        keys::DirectoryInputs inputs =
            keys::directory_inputs(app::keys_context(*state), read_managed_profile_models);
        inputs.relay = keys::fake_relay_context(relay);  // plain http to the fake relay
        auto directory = keys::list_agent_models(app::keys_context(*state), inputs, 5, client);
        EXPECT_TRUE(directory.ok()) << directory.error().message;
        if (!directory.ok()) return "failed";
        json written = json::parse(keys::write_agent_model_directory(*directory).dump());
        return written.contains("model") ? written["model"] : json();
    }
};

TEST_F(AgentModelsProfileTest, ClaudeDesktopShowsTheFirstAssignedSlotOfTheProfile) {
    relay_directory("claude-desktop");
    EXPECT_EQ(current_model("claude-desktop"), json()) << "no profile: the relay's model is dropped";

    write_profile({{"inferenceModels",
                    {{{"name", ""}, {"anthropicFamilyTier", "sonnet"}},
                     {{"name", "claude-opus-4-6"}, {"anthropicFamilyTier", "opus"}}}}});
    EXPECT_EQ(current_model("claude-desktop"), "claude-opus-4-6");

    write_profile({{"models", {{"haiku", "claude-haiku-4-5"}}}});
    EXPECT_EQ(current_model("claude-desktop"), "claude-haiku-4-5");

    write_profile({{"inferenceModels", json::array()}});
    EXPECT_EQ(current_model("claude-desktop"), json()) << "every slot empty";
}

TEST_F(AgentModelsProfileTest, CodexDesktopNeverHasACurrentModel) {
    relay_directory("codex-desktop");
    write_profile({{"models", {{"sonnet", "claude-sonnet-4-6"}}}});
    EXPECT_EQ(current_model("codex-desktop"), json());
}

}  // namespace
}  // namespace varnel::clients
