// The undo of a Codex reset for the route variables in the user's environment.d files, through the
// program's commands, after the user went on writing those files: an explicit empty assignment is a
// value the user set, each variable is decided on its own, and every warning is one of the page's
// sentences.
#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify/codex_reset.hpp"
#include "purify/environment_files.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/route_variables.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

using nlohmann::json;
using testing::write_text;
namespace fs = std::filesystem;

const std::string gateway = "https://api.relay.test/v1";

class CodexResetRouteUndo : public testing::TakenOverHomeCommands {
public:
    fs::path user_dir() const { return home.config_home() / "environment.d"; }

    // Read from disk on each call and merged so that a later file name overrides an earlier one. A
    // variable assigned nothing is a key with an empty string, while an unassigned one has no key,
    // and the cases below depend on that difference.
    std::map<std::string, std::string> in_force() const {
        return assignments_in_force(environment_conf_files(user_dir()));
    }
};

std::string left_out(const std::string& name) {
    return "未恢复环境变量 " + name + "：之后它又被设为其他值，已保持现状。";
}

TEST_F(CodexResetRouteUndo, AnEmptyAssignmentIsAValueAndEachVariableIsDecidedOnItsOwn) {
    // The difference between before and since is the moment of writing: before is in place when
    // the reset runs, since is added between the reset and its undo.
    struct Case {
        const char* name;
        std::map<std::string, std::string> before;  // the user's other files before the reset
        std::map<std::string, std::string> since;   // and those written after it
        std::vector<std::string> restored;
        std::vector<std::string> warnings;
        std::map<std::string, std::string> after;  // what the session reads after the undo
    };
    const std::map<std::string, std::string> routed{{route_base_url, gateway}, {route_model, "gpt-test"}};
    // The program's own file sorts after 05-mine.conf and before 95-mine.conf. In the second and
    // the fourth case the same empty URL from 05-mine.conf is in force when the undo starts, yet
    // the results differ: in the second it came after the reset, so it is kept with a warning,
    // while in the fourth it was already there when the route was cleared, so the gateway comes
    // back.
    const std::vector<Case> cases{
        {"nothing since", {}, {}, {route_base_url, route_model}, {}, routed},
        {"an empty assignment in an earlier file since",
         {},
         {{"05-mine.conf", "OPENAI_BASE_URL=\n"}},
         {route_model},
         {left_out(route_base_url)},
         {{route_base_url, ""}, {route_model, "gpt-test"}}},
        {"an empty assignment in a later file since",
         {},
         {{"95-mine.conf", "# no relay for me\nOPENAI_BASE_URL=\n"}},
         {route_model},
         {left_out(route_base_url)},
         {{route_base_url, ""}, {route_model, "gpt-test"}}},
        {"an empty assignment the route overrode before the reset",
         {{"05-mine.conf", "OPENAI_BASE_URL=\n"}},
         {},
         {route_base_url, route_model},
         {},
         routed},
        {"a blank model in a later file since",
         {},
         {{"95-mine.conf", "OPENAI_MODEL=\"  \"\n"}},
         {route_base_url},
         {left_out(route_model)},
         {{route_base_url, gateway}, {route_model, "  "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, or the files and backups of the case before would
        // count in this one.
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        // With both unset in the process, the variables the reset reports as cleared can come from
        // the user's files alone.
        state->process_environment.unset(route_base_url);
        state->process_environment.unset(route_model);
        write_text(user_dir() / own_environment_file_name,
                   "OPENAI_BASE_URL=\"" + gateway + "\"\nOPENAI_MODEL=\"gpt-test\"\n");
        for (const auto& [file, text] : c.before) write_text(user_dir() / file, text);
        const json reset = answer("reset_codex_environment", json::object());
        const std::string backup_id = reset.value("backupId", std::string());
        ASSERT_FALSE(backup_id.empty()) << reset.dump();
        ASSERT_EQ(reset["clearedRouteVariables"], json::array({route_base_url, route_model})) << reset.dump();
        for (const auto& [file, text] : c.since) write_text(user_dir() / file, text);

        const json undone = answer("undo_codex_environment_reset", {{"backupId", backup_id}});
        EXPECT_EQ(undone["restoredRouteVariables"], json(c.restored)) << undone.dump();
        EXPECT_EQ(undone["warnings"], json(c.warnings)) << undone.dump();
        // The whole map is compared, so a variable that should have stayed unassigned fails the
        // case as well.
        EXPECT_EQ(in_force(), c.after);
    }
}

TEST_F(CodexResetRouteUndo, ARecordOfWhatTheClearLeftThatIsNoTextIsRefusedBeforeAnyWrite) {
    write_text(user_dir() / own_environment_file_name,
               "OPENAI_BASE_URL=\"" + gateway + "\"\nOPENAI_MODEL=\"gpt-test\"\n");
    const json reset = answer("reset_codex_environment", json::object());
    const std::string backup_id = reset.value("backupId", std::string());
    ASSERT_FALSE(backup_id.empty()) << reset.dump();
    // Name, scope and value are ones an undo would accept, which leaves the number 5 under "left",
    // where text belongs, as the one reason to refuse.
    write_text(clients::config_backups_dir() / backup_id / route_environment_file_name,
               R"([{"name":"OPENAI_BASE_URL","scope":"user","value":")" + gateway + R"(","left":5}])");
    // Taken after the reset, so it holds what the clear left and a variable put back by the
    // refused undo would show up against it.
    const std::map<std::string, std::string> cleared = in_force();

    // The reply itself is needed here, since the test expects it not to resolve.
    const app::Reply refused = call("undo_codex_environment_reset", {{"backupId", backup_id}});
    EXPECT_FALSE(refused.resolved()) << refused.value().dump();
    EXPECT_EQ(in_force(), cleared);
    // The one backup is the reset's own; an undo that went ahead would have added another.
    EXPECT_EQ(answer("list_config_backups", json::object()).size(), 1u)
        << "nothing written, no safety backup";
}

}  // namespace
}  // namespace varnel::purify
