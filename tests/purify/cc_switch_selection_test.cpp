// Some of CC Switch's Claude Desktop providers chosen, through the program's commands on a real
// database under a temporary HOME: the scan words what the clean-up of one provider beside others
// does, the purify removes each chosen provider with the rows that are its own and the current
// pointer that named it, leaves the other providers and the gateway token they share, and the
// restore of its backup puts every row and settings.json back.
#include <algorithm>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "purify/findings.hpp"
#include "purify/purify_cleanup.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;
namespace fs = std::filesystem;
using nlohmann::json;

class CcSwitchSelection : public TakenOverHomeCommands {
public:
    // The finding's action as the scan words it, by finding id.
    std::map<std::string, std::string> cc_switch_actions() {
        std::map<std::string, std::string> actions;
        const json scan = answer("scan_environment_purify", json::object());
        for (const json& finding : scan["findings"]) {
            const std::string id = finding["id"];
            if (id.starts_with(cc_switch_provider_prefix)) actions[id] = finding["action"];
        }
        return actions;
    }

    // What CC Switch keeps of its providers: every table the clean-up touches, and settings.json.
    struct Store {
        std::vector<std::string> providers, endpoints, health, settings;
        std::string settings_file, live_state_file;
        bool operator==(const Store&) const = default;
    };
    Store store() const {
        return Store{rows("select id from providers order by id"),
                     rows("select provider_id, app_type from provider_endpoints order by provider_id"),
                     rows("select provider_id from provider_health order by provider_id"),
                     rows("select key, value from settings order by key"),
                     read_text(cc_switch / "settings.json"),
                     read_text(cc_switch / "live-state.json")};
    }

    std::string settings_pointer() const {
        const json settings = json::parse(read_text(cc_switch / "settings.json"));
        return settings.value("currentProviderClaudeDesktop", std::string("(none)"));
    }
};

const std::string token = "claude_desktop_gateway_token|t";
const std::string pointer_p1 = "currentProviderClaudeDesktop|p1";

TEST_F(CcSwitchSelection, TheScanSaysWhatTheCleanUpOfOneProviderBesideOthersDoes) {
    lay_out_cc_switch();
    const std::string beside_others(cc_switch_one_of_providers_action);
    EXPECT_EQ(cc_switch_actions(),
              (std::map<std::string, std::string>{{"cc-switch:provider:p1", beside_others},
                                                  {"cc-switch:provider:p2", beside_others}}));

    // Once p1 is gone, p2 is the only one: its clean-up takes the token and the pointer as well.
    answer("purify_environment", {{"ids", {"cc-switch:provider:p1"}}});
    EXPECT_EQ(cc_switch_actions(),
              (std::map<std::string, std::string>{
                  {"cc-switch:provider:p2", std::string(cc_switch_sole_provider_action)}}));
}

// A provider CC Switch keeps with no name is one the clean-up removes: the scan reports it too, by
// its id, so what it lists and what the clean-up counts agree.
TEST_F(CcSwitchSelection, AProviderWithNoNameIsFoundByTheScanAsTheCleanUpFindsIt) {
    lay_out_cc_switch();
    cc_switch_runs("insert into providers values ('p3', NULL, 'claude-desktop')");
    const std::string beside_others(cc_switch_one_of_providers_action);
    EXPECT_EQ(cc_switch_actions(),
              (std::map<std::string, std::string>{{"cc-switch:provider:p1", beside_others},
                                                  {"cc-switch:provider:p2", beside_others},
                                                  {"cc-switch:provider:p3", beside_others}}));
    const json scan = answer("scan_environment_purify", json::object());
    for (const json& finding : scan["findings"]) {
        if (finding["id"] == "cc-switch:provider:p3") {
            EXPECT_EQ(finding["title"], "CC Switch 中存在 Claude Desktop 接管配置「p3」");
        }
    }

    answer("purify_environment", {{"ids", {"cc-switch:provider:p3"}}});
    EXPECT_EQ(rows("select id from providers where id = 'p3'"), std::vector<std::string>());
}

TEST_F(CcSwitchSelection, ChosenProvidersGoWithTheirOwnRowsAndAPointerAtThemAndTheUndoPutsAllBack) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        Store after;
        std::string settings_pointer;
        std::vector<std::string> changed;
    };
    lay_out_cc_switch();
    const Store before = store();
    // The answer names a changed file as the user sees it, under "~".
    const std::string settings_path = "~/.cc-switch/settings.json";
    Store without_p1 = before;
    without_p1.providers = {"c1", "p2"};
    without_p1.endpoints = {"c1|claude", "p2|claude-desktop"};
    without_p1.health = {"c1", "p2"};
    without_p1.settings = {token, "other|x"};
    without_p1.settings_file = R"({"visibleApps":{"claude":true,"claude-desktop":true}})";
    Store without_p2 = before;
    without_p2.providers = {"c1", "p1"};
    without_p2.endpoints = {"c1|claude", "p1|claude-desktop"};
    without_p2.health = {"c1", "p1"};
    Store without_both = before;
    without_both.providers = {"c1"};
    without_both.endpoints = {"c1|claude"};
    without_both.health = {"c1"};
    without_both.settings = {"other|x"};
    without_both.settings_file = R"({"visibleApps":{"claude":true,"claude-desktop":false}})";
    without_both.live_state_file = R"({"apps":{"claude":{}}})";
    const std::vector<Case> cases{
        {"the current provider",
         {"cc-switch:provider:p1"},
         without_p1,
         "(none)",
         {"cc-switch.db: 删除 1 条 claude-desktop provider", std::string(cc_switch_pointer_cleared_note),
          settings_path}},
        {"a provider the pointer does not name",
         {"cc-switch:provider:p2"},
         without_p2,
         "p1",
         {"cc-switch.db: 删除 1 条 claude-desktop provider"}},
        {"every provider",
         {"cc-switch:provider:p1", "cc-switch:provider:p2"},
         without_both,
         "(none)",
         {"cc-switch.db: 删除 2 条 claude-desktop provider", settings_path, "~/.cc-switch/live-state.json"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_cc_switch();

        const json report = answer("purify_environment", {{"ids", c.ids}});
        ASSERT_EQ(report["outcomes"].size(), 1u) << report.dump();
        EXPECT_EQ(report["outcomes"][0]["success"], true) << report.dump();
        EXPECT_EQ(report["outcomes"][0]["changed"], json(c.changed));
        EXPECT_EQ(store(), c.after);
        EXPECT_EQ(settings_pointer(), c.settings_pointer);

        const json restored = answer("restore_config_backup", {{"id", report["backupId"]}})["files"];
        ASSERT_TRUE(restored.is_array()) << restored.dump();
        EXPECT_NE(std::find(restored.begin(), restored.end(), json((cc_switch / "cc-switch.db").string())),
                  restored.end());
        EXPECT_EQ(store(), before) << "every row and settings.json back as they were";
        EXPECT_EQ(store().settings, (std::vector<std::string>{token, pointer_p1, "other|x"}));
    }
}

// The pointer goes from settings.json as its own text only: the other members keep their order, their
// spacing and their numbers as written, whichever place the pointer had among them.
TEST_F(CcSwitchSelection, ThePointerLeavesSettingsJsonAndEveryOtherByteStays) {
    struct Case {
        const char* name;
        std::string before, after;
    };
    const std::vector<Case> cases{
        {"first of several",
         "{\n    \"currentProviderClaudeDesktop\": \"p1\",\n    \"zoom\": 1.50,\n    \"limit\": 1e3\n}\n",
         "{\n    \"zoom\": 1.50,\n    \"limit\": 1e3\n}\n"},
        {"between others",
         "{\"zoom\": 1.50, \"currentProviderClaudeDesktop\" : \"p1\" , \"big\": 12345678901234567890}",
         "{\"zoom\": 1.50, \"big\": 12345678901234567890}"},
        {"last",
         "{\n  \"b\": [1.0, 2e-2],\n  \"a\": \"\\u00e9\",\n  \"currentProviderClaudeDesktop\": \"p1\"\n}",
         "{\n  \"b\": [1.0, 2e-2],\n  \"a\": \"\\u00e9\"\n}"},
        {"the only member", "{ \"currentProviderClaudeDesktop\": \"p1\" }", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_cc_switch();
        write_text(cc_switch / "settings.json", c.before);
        const json report = answer("purify_environment", {{"ids", {"cc-switch:provider:p1"}}});
        ASSERT_EQ(report["outcomes"].size(), 1u) << report.dump();
        EXPECT_EQ(report["outcomes"][0]["success"], true) << report.dump();
        EXPECT_EQ(report["outcomes"][0]["message"], "");
        EXPECT_EQ(read_text(cc_switch / "settings.json"), c.after);
    }
}

// A settings.json that does not parse cannot lose its pointer: the providers still go with the
// database's pointer, and the outcome says the file could not be read and names the provider.
TEST_F(CcSwitchSelection, ASettingsFileThatDoesNotParseIsToldAndTheProviderNamed) {
    lay_out_cc_switch();
    const std::string broken = R"({"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,},})";
    write_text(cc_switch / "settings.json", broken);
    for (const std::vector<std::string>& ids :
         {std::vector<std::string>{"cc-switch:provider:p1"},
          std::vector<std::string>{"cc-switch:provider:p1", "cc-switch:provider:p2"}}) {
        SCOPED_TRACE(ids.size());
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_cc_switch();
        write_text(cc_switch / "settings.json", broken);
        const json report = answer("purify_environment", {{"ids", ids}});
        ASSERT_EQ(report["outcomes"].size(), 1u) << report.dump();
        const json& outcome = report["outcomes"][0];
        EXPECT_EQ(outcome["success"], true) << report.dump();
        const std::string names = ids.size() == 1 ? "Relay One" : "Relay One、Relay Two";
        EXPECT_EQ(
            outcome["message"],
            "CC Switch 的 settings.json 无法读取，其中的 currentProviderClaudeDesktop 可能仍指向已删除的 "
            "provider「" +
                names + "」：~/.cc-switch/settings.json is not valid JSON (line 1, column 67)");
        // Each name whole, apart from the sentence, so that the page lists them in its own words.
        EXPECT_EQ(outcome["messageNames"],
                  ids.size() == 1 ? json::array({"Relay One"}) : json::array({"Relay One", "Relay Two"}));
        EXPECT_EQ(read_text(cc_switch / "settings.json"), broken);
        const std::vector<std::string> rows = store().settings;
        EXPECT_EQ(std::count(rows.begin(), rows.end(), pointer_p1), 0)
            << "the database's pointer is cleared all the same";
    }
}

}  // namespace
}  // namespace varnel::purify
