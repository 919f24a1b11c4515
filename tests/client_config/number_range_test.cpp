// A client's JSON file holding a number beyond the range of a double (`1e999`, a 400-digit
// integer) is valid JSON to the client that reads it, yet no value here can hold it. Through the
// detect_clients command on real files under a temporary HOME: the file is told on its client's
// card like any unreadable JSON, naming the file and the line, and the other client and the other
// files are detected as before. The readers that plan a write refuse it with the same words.
#include <map>
#include <memory>

#include "app/clients_commands.hpp"
#include "app/commands_dispatch.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/json_files.hpp"
#include "relay/endpoints.hpp"
#include "support/loopback_state.hpp"
#include "support/odd_files.hpp"

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NumberRangeTest : public ClientFilesTest {
protected:
    NumberRangeTest() {
        relay::Endpoints endpoints = relay::default_endpoints();
        endpoints.gateway_base = "https://api.relay.test/v1";
        endpoints.hosts = {"api.relay.test"};
        state = varnel::testing::loopback_state(endpoints);
        app::register_client_commands(registry, {});
    }

    // Both clients configured, every JSON file of theirs in place.
    void lay_out_home() {
        fs::remove_all(home.root() / ".codex");
        fs::remove_all(home.config_home());
        const CodexPaths codex = codex_home_paths();
        write_text(codex.config, "model = \"gpt-5\"\n");
        write_text(codex.auth, R"({"OPENAI_API_KEY": "sk-codex-own-0123456789"})");
        write_text(codex.model_catalog, R"({"models": []})");
        write_text(managed_profile_path(), json({{"inferenceProvider", "gateway"},
                                                 {"inferenceGatewayBaseUrl", "https://api.relay.test"},
                                                 {"inferenceGatewayApiKey", "sk-profile-0123456789"}})
                                               .dump(2));
        write_text(claude_meta_path(),
                   json({{"appliedId", managed_profile_id}, {"entries", json::array()}}).dump());
        write_text(claude_developer_settings_path(), R"({"allowDevTools": true})");
        write_text(home.config_home() / "Claude" / "claude_desktop_config.json",
                   R"({"deploymentMode": "3p"})");
        write_text(home.config_home() / "Claude-3p" / "claude_desktop_config.json",
                   R"({"deploymentMode": "3p"})");
    }

    // The command's answer: the clients' cards by id.
    std::map<std::string, json> detect() {
        app::Invocation call(app::CommandArgs("detect_clients", {{"onClient", 1}}), state,
                             std::make_shared<app::NullEventSink>());
        const app::Reply reply = app::run_command_body(registry.find("detect_clients")->body, call);
        EXPECT_TRUE(reply.resolved()) << reply.value().dump();
        std::map<std::string, json> cards;
        for (const auto& card : reply.value()["clients"])
            cards[card["id"].get<std::string>()] = json::parse(card.dump());
        return cards;
    }

    std::string shown(const fs::path& path) const {
        return ::varnel::testing::shown_under_home(home.root(), path);
    }

    std::shared_ptr<app::AppState> state;
    app::CommandRegistry registry;
};

TEST_F(NumberRangeTest, DetectionNamesTheFileAndLineAndGoesOnWithTheRest) {
    struct File {
        const char* name;
        fs::path path;
        const char* client;
        // The card members this file feeds, which may change when it cannot be read.
        std::vector<std::string> fed;
    };
    const std::vector<std::string> key_fed = {"configured",         "configuredKey",      "model",
                                              "configuredBaseUrl",  "configuredForRelay", "connectivity",
                                              "claudeDesktopModels"};
    std::vector<std::string> profile_fed = key_fed;
    profile_fed.insert(profile_fed.end(), {"beforeHash", "loginState"});
    const std::vector<File> files = {
        {"Codex auth.json", codex_home_paths().auth, "codex-desktop", key_fed},
        {"Codex model catalog", codex_home_paths().model_catalog, "codex-desktop", {}},
        {"the managed profile", managed_profile_path(), "claude-desktop", profile_fed},
        {"the library's _meta.json", claude_meta_path(), "claude-desktop", key_fed},
        {"developer settings", claude_developer_settings_path(), "claude-desktop", {}},
        {"Claude's deployment file",
         home.config_home() / "Claude" / "claude_desktop_config.json",
         "claude-desktop",
         {"loginState"}},
        {"Claude-3p's deployment file",
         home.config_home() / "Claude-3p" / "claude_desktop_config.json",
         "claude-desktop",
         {"loginState"}},
    };
    const std::vector<std::pair<const char*, std::string>> numbers = {
        {"1e999", "1e999"},
        {"-1e999", "-1e999"},
        {"a 400-digit integer", "1" + std::string(399, '7')},
        {"a 400-digit negative integer", "-1" + std::string(399, '7')},
    };

    lay_out_home();
    const std::map<std::string, json> before = detect();
    ASSERT_EQ(before.size(), 2u);
    for (const auto& [id, card] : before) {
        EXPECT_FALSE(card.contains("warnings")) << id;
        EXPECT_TRUE(card["configured"]) << id;
    }

    for (const File& file : files) {
        for (const auto& [number_name, number] : numbers) {
            SCOPED_TRACE(std::string(file.name) + " holding " + number_name);
            lay_out_home();
            write_text(file.path, "{\n  \"note\": \"kept\",\n  \"limit\": " + number + "\n}\n");
            const std::map<std::string, json> after = detect();
            ASSERT_EQ(after.size(), 2u);
            for (const auto& [id, card] : after) {
                json expected = before.at(id);
                json seen = card;
                if (id == file.client) {
                    EXPECT_EQ(seen["warnings"],
                              json::array({shown(file.path) +
                                           " holds a number too large to read (line 3, column 12)"}));
                    seen.erase("warnings");
                    for (const std::string& member : file.fed) {
                        expected.erase(member);
                        seen.erase(member);
                    }
                }
                EXPECT_EQ(seen, expected) << id;
            }
        }
    }
}

TEST_F(NumberRangeTest, PlansRefuseTheFileWithTheSameWords) {
    struct Case {
        const char* name;
        fs::path path;
        const DesktopConfigurator& configurator;
    };
    const std::vector<Case> cases = {
        {"Codex auth.json", codex_home_paths().auth, codex_desktop_configurator()},
        {"the managed profile", managed_profile_path(), claude_desktop_configurator()},
        {"Claude's deployment file", home.config_home() / "Claude" / "claude_desktop_config.json",
         claude_desktop_configurator()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_home();
        // Where the number starts: line 2, after two spaces and the key.
        write_text(c.path, "{\"note\": \"kept\",\n  \"limit\": [1, -1e999]}");
        base::Result<std::vector<PlannedFileChange>> plan = c.configurator.plan_apply(context());
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(base::error_code_text(plan.error().code), "configurationError");
        EXPECT_EQ(plan.error().message,
                  shown(c.path) + " holds a number too large to read (line 2, column 16)");
    }
}

TEST(JsonText, ANumberInRangeOrNotAtAllIsToldApart) {
    const fs::path file = "/nowhere/settings.json";
    struct Case {
        const char* name;
        std::string text;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"the largest double", "[1.7976931348623157e308]", ""},
        {"a 30-digit integer", "[123456789012345678901234567890]", ""},
        {"just past the largest double", "[1.8e308]",
         "/nowhere/settings.json holds a number too large to read (line 1, column 2)"},
        {"an exponent past any double", "{\"a\":\n1E+400}",
         "/nowhere/settings.json holds a number too large to read (line 2, column 1)"},
        {"a broken number", "[1e]", "/nowhere/settings.json is not valid JSON (line 1, column 4)"},
        {"a cut-off text after a large number", "[1e999",
         "/nowhere/settings.json holds a number too large to read (line 1, column 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::Result<json> value = parse_json_text(file, c.text);
        if (c.says.empty()) {
            EXPECT_TRUE(value.ok()) << value.error().message;
        } else {
            ASSERT_FALSE(value.ok());
            EXPECT_EQ(value.error().message, c.says);
        }
    }
}

}  // namespace
}  // namespace varnel::clients::testing
