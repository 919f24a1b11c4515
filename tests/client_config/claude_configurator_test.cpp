// The Claude Desktop configurator on real files under a temporary HOME, read back through the
// program's own readers.
#include "clients/claude_configurator.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/claude_paths.hpp"
#include "clients/managed_profile.hpp"
#include "local_bridge/claude_slots.hpp"

namespace varnel::clients::testing {
namespace {

using nlohmann::json;

// The base class is constructed first, so `home` is ready when the initialisers below use it.
// Tests plan through the configurator, write with `apply`, then read the files back from disk.
// Nothing under the home exists at the start unless a test creates it.
class ClaudeConfiguratorTest : public ClientFilesTest {
protected:
    const DesktopConfigurator& claude = claude_desktop_configurator();
    // Only a path: neither the file nor its folder is made here. The folder matters, because the
    // configurator's list of deployment files names existing folders only.
    std::filesystem::path deployment = home.config_home() / "Claude" / "claude_desktop_config.json";
};

TEST_F(ClaudeConfiguratorTest, EveryFolderIsInTheConfigurationFolderAsTheLinuxBuildKeepsThem) {
    EXPECT_EQ(managed_profile_path(), home.config_home() / "Claude-3p" / "configLibrary" /
                                          "00000000-0000-4000-8000-000000f0a001.json");
    EXPECT_EQ(claude_developer_settings_path(), home.config_home() / "Claude" / "developer_settings.json");
    // No folder exists yet, so the list is empty. It grows only as folders appear, while the
    // profile and settings paths above are computed whether or not anything is there.
    EXPECT_TRUE(claude_desktop_config_paths().empty());
    // Folders of the same names in the data folder belong to no Linux build and are ignored.
    std::filesystem::create_directories(home.data_home() / "Claude-3p" / "configLibrary");
    std::filesystem::create_directories(home.data_home() / "Claude");
    EXPECT_TRUE(claude_desktop_config_paths().empty());
    std::filesystem::create_directories(home.config_home() / "Claude-3p");
    EXPECT_EQ(claude_desktop_config_paths(),
              (std::vector<std::filesystem::path>{home.config_home() / "Claude-3p" /
                                                  "claude_desktop_config.json"}));
    // Created after Claude-3p yet expected before it: the order of the list is fixed and does not
    // follow creation.
    std::filesystem::create_directories(home.config_home() / "Claude");
    EXPECT_EQ(claude_desktop_config_paths(),
              (std::vector<std::filesystem::path>{
                  deployment, home.config_home() / "Claude-3p" / "claude_desktop_config.json"}));
    EXPECT_EQ(claude_config_library_dir(), home.config_home() / "Claude-3p" / "configLibrary");
}

TEST_F(ClaudeConfiguratorTest, ALinuxHomeSwitchesToTheGatewayAndBackKeepingTheUsersSettings) {
    // What Claude Desktop's Linux build leaves after a few days of use.
    const json users = {{"mcpServers", {{"docs", {{"command", "docs-server"}, {"args", {"--stdio"}}}}}},
                        {"globalShortcut", "Ctrl+Alt+Space"}};
    write_text(deployment, users.dump(2));
    ASSERT_TRUE(apply({preview_of(claude, context())}).ok());
    // The comparison is on the whole object, so a lost user setting fails the test just as an
    // unexpected extra key would.
    json expected = users;
    expected["deploymentMode"] = "3p";
    expected["disableDeploymentModeChooser"] = true;
    EXPECT_EQ(read_json(deployment), expected);
    EXPECT_TRUE(std::filesystem::exists(managed_profile_path()));
    EXPECT_EQ(read_json(claude_meta_path())["platform"], "linux");
    EXPECT_FALSE(std::filesystem::exists(home.data_home() / "Claude-3p")) << "nothing under the data folder";

    // The removal is planned from the files as the apply left them, so it has to come after it.
    auto removal = preview_client_removal(client_id::claude_desktop, context());
    ASSERT_TRUE(removal.ok());
    ASSERT_TRUE(apply({*removal}).ok());
    // Removal is not an undo. The chooser flag goes, but `deploymentMode` stays and is set to
    // "1p", although the user's first file had no such key.
    expected.erase("disableDeploymentModeChooser");
    expected["deploymentMode"] = "1p";
    EXPECT_EQ(read_json(deployment), expected);
}

TEST_F(ClaudeConfiguratorTest, ApplyOnNothingWritesProfileMetadataAndDeploymentMode) {
    // With this folder in place there is one deployment file to write. Together with the profile
    // and the metadata it makes the three files counted below; the absent developer settings add
    // nothing.
    std::filesystem::create_directories(deployment.parent_path());
    auto outcome = apply({preview_of(claude, context())});
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->message, "3 file(s) written.");

    const json profile = read_json(managed_profile_path());
    // The size makes the checks below exhaustive: five plain values and `inferenceModels` are all
    // six members.
    EXPECT_EQ(profile.size(), 6u);
    EXPECT_EQ(profile["inferenceProvider"], "gateway");
    // The address stands without `/v1` here, while the Codex configuration made from the same
    // fixture context carries it.
    EXPECT_EQ(profile["inferenceGatewayBaseUrl"], "https://api.relay.test");
    EXPECT_EQ(profile["inferenceGatewayApiKey"], "sk-test-key-0123456789");
    EXPECT_EQ(profile["inferenceGatewayAuthScheme"], "bearer");
    EXPECT_EQ(profile["modelDiscoveryEnabled"], false);
    ASSERT_EQ(profile["inferenceModels"].size(), 4u);
    // Comparing the whole entry pins its members as well as their values, including an explicit
    // false for `supports1m`.
    EXPECT_EQ(profile["inferenceModels"][1], json({{"name", "claude-opus-4-6"},
                                                   {"labelOverride", "claude-opus-4-6"},
                                                   {"anthropicFamilyTier", "opus"},
                                                   {"isFamilyDefault", true},
                                                   {"supports1m", false}}));
    EXPECT_EQ(read_json(claude_meta_path()),
              json({{"appliedId", "00000000-0000-4000-8000-000000f0a001"},
                    {"entries", {{{"id", "00000000-0000-4000-8000-000000f0a001"}, {"name", "VarnelAI"}}}},
                    {"isManaged", false},
                    {"platform", "linux"}}));
    EXPECT_EQ(read_json(deployment),
              json({{"deploymentMode", "3p"}, {"disableDeploymentModeChooser", true}}));
    EXPECT_FALSE(std::filesystem::exists(claude_developer_settings_path())) << "never created";

    // Read back as detection and the model directory read them.
    EXPECT_TRUE(is_managed_profile_applied());
    // The key is shown masked: the first six characters, four stars and the last four, so
    // sk-test-key-0123456789 becomes sk-tes****6789.
    EXPECT_EQ(claude.current_key(), std::optional<std::string>("sk-tes****6789"));
    // The profile holds four models, and the one reported as current is the sonnet mapping, not
    // the opus entry checked above.
    EXPECT_EQ(claude.current_model(), std::optional<std::string>("claude-sonnet-4-6"));
    auto slots = read_managed_profile_models();
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->fable, "claude-fable-4-5");
    relay::Endpoints endpoints;
    endpoints.hosts = {"api.relay.test"};
    EXPECT_EQ(claude.endpoint_is_managed(endpoints), std::optional<bool>(true));
}

TEST_F(ClaudeConfiguratorTest, ApplyKeepsUnrelatedKeysAndDropsTheOldModeKeys) {
    write_text(managed_profile_path(), R"({"foo":1,"deploymentMode":"1p","activeProfile":"x","provider":"p",
        "coworkEgressAllowedHosts":[],"models":{"sonnet":"s"}})");
    // The entry already carries the program's id under a name of the user's. Entries are matched
    // by id, so the apply must not append a second one.
    write_text(
        claude_meta_path(),
        R"({"entries":[{"id":"00000000-0000-4000-8000-000000f0a001","name":"Mine"}],"provider":"x","keep":2})");
    // Here the settings file exists, so it is edited: `allowDevTools` turns true and `theme`
    // stays. When the file is absent, the apply does not create it.
    write_text(claude_developer_settings_path(), R"({"allowDevTools":false,"theme":"dark"})");
    ASSERT_TRUE(apply({preview_of(claude, context())}).ok());
    const json profile = read_json(managed_profile_path());
    EXPECT_EQ(profile["foo"], 1);
    // `deploymentMode` is dropped from the profile only; the apply writes that key to the
    // deployment file instead.
    for (const char* gone :
         {"deploymentMode", "activeProfile", "provider", "coworkEgressAllowedHosts", "models"}) {
        EXPECT_FALSE(profile.contains(gone)) << gone;
    }
    const json meta = read_json(claude_meta_path());
    EXPECT_EQ(meta["entries"].size(), 1u) << "no second entry";
    EXPECT_EQ(meta["keep"], 2);
    EXPECT_FALSE(meta.contains("provider"));
    EXPECT_EQ(read_json(claude_developer_settings_path()),
              json({{"allowDevTools", true}, {"theme", "dark"}}));
}

TEST_F(ClaudeConfiguratorTest, PlanRefusals) {
    ClientContext blank = context();
    // A mapping of one space counts as missing, and the message names the slot in brackets.
    blank.claude_desktop_models.sonnet = " ";
    EXPECT_EQ(claude.plan_apply(blank).error().message,
              "Claude Desktop requires four valid model mappings (sonnet)");
    ClientContext one_million = context();
    // The flag alone is refused: the context must also hold a slot confirmed for 1M, and the
    // fixture's has none.
    one_million.claude_desktop_models.one_million_context = true;
    EXPECT_EQ(claude.plan_apply(one_million).error().message,
              "Claude Desktop 1M context was requested, but Corvane has not confirmed a 1M model slot.");
    // An object where an array is expected is refused rather than replaced, which would lose what
    // the user had there.
    write_text(claude_meta_path(), R"({"entries":{}})");
    EXPECT_EQ(claude.plan_apply(context()).error().message,
              "Claude Desktop metadata entries must be an array");
    // The faulty metadata from the step above is still on disk, so this also shows that a broken
    // profile is reported first. In "{ nope" the parser expects null after the n and stops at the
    // o, the fourth character.
    write_text(managed_profile_path(), "{ nope");
    EXPECT_EQ(claude.plan_apply(context()).error().message,
              "~/.config/Claude-3p/configLibrary/00000000-0000-4000-8000-000000f0a001.json is not valid JSON "
              "(line 1, column 4)");
}

TEST_F(ClaudeConfiguratorTest, ADeeplyNestedFileIsRefusedByName) {
    // 100,000 levels (200 KB): writing it back would recurse once per level.
    const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Both files are read while planning, so each must be refused under its own name.
    for (const std::filesystem::path& file : {managed_profile_path(), claude_meta_path()}) {
        SCOPED_TRACE(file.string());
        write_text(file, deep);
        auto plan = claude.plan_apply(context());
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error().message, "JSON nested more than 1000 levels deep: " + file.string());
        // Without this the deep profile would still be there in the second round and would be
        // named instead of the metadata.
        std::filesystem::remove(file);
    }
    // As deep as the limit allows still reads and writes back.
    write_text(managed_profile_path(), "{\"x\":" + std::string(999, '[') + std::string(999, ']') + "}");
    EXPECT_TRUE(apply({preview_of(claude, context())}).ok());
    EXPECT_TRUE(read_json(managed_profile_path()).contains("x"));
}

TEST_F(ClaudeConfiguratorTest, RemovalGoesBackToFirstPartyMode) {
    std::filesystem::create_directories(deployment.parent_path());
    // Removing what was never applied succeeds with an empty list of files; it is not an error.
    auto nothing = preview_client_removal(client_id::claude_desktop, context());
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing->files.empty()) << "no profile: nothing at all";

    ASSERT_TRUE(apply({preview_of(claude, context())}).ok());
    auto removal = preview_client_removal(client_id::claude_desktop, context());
    ASSERT_TRUE(removal.ok());
    ASSERT_TRUE(apply({*removal}).ok());
    const json profile = read_json(managed_profile_path());
    // The profile is kept rather than deleted. The provider, address, key and models are gone, and
    // the mode is now recorded in the profile itself.
    EXPECT_EQ(profile, json({{"deploymentMode", "1p"},
                             {"inferenceGatewayAuthScheme", "bearer"},
                             {"modelDiscoveryEnabled", false}}));
    EXPECT_EQ(read_json(deployment), json({{"deploymentMode", "1p"}}));
    // With the key out of the profile the reader answers with no value, not with an empty or
    // masked string.
    EXPECT_EQ(claude.current_key(), std::nullopt);
}

TEST(GatewayBaseUrl, Normalisation) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://api.relay.test/v1/", "https://api.relay.test"},
        {"  https://api.relay.test/v1// ", "https://api.relay.test"},
        {"https://api.relay.test/api/v1", "https://api.relay.test/api/v1"},
        {"http://127.0.0.1:8267/r/0b6f5c1e-8f1a-4c1e-9d7e-2b1f3c4d5e6f/v1",
         "http://127.0.0.1:8267/r/0b6f5c1e-8f1a-4c1e-9d7e-2b1f3c4d5e6f"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_gateway_base_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace varnel::clients::testing
