// The undo of a clean-up and of the Codex reset through the program's commands, on a real HOME
// after the user (and the real Codex CLI) went on working: a file the operation did not change is
// neither written nor listed; one still as it left it comes back whole; one changed since gets back
// only the operation's own change, or is left as it is and named in the answer's warnings.
#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/restore_warnings.hpp"
#include "codex_reset_fixture.hpp"
#include "purify/codex_reset.hpp"
#include "purify/environment_scopes.hpp"
#include "purify/route_variables.hpp"
#include "purify_fixture.hpp"
#include "support/codex_cli.hpp"
#include "support/real_codex_config.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// An exact match on the path's string form: the answer must spell the path just as
// fs::path::string() does, and an empty list gives false.
bool lists(const json& paths, const fs::path& path) {
    return std::find(paths.begin(), paths.end(), json(path.string())) != paths.end();
}

// Each test here cleans up through the command, plays the user's later work on the same files,
// then undoes by backup id and checks both the answer and the files on disk.
class PurifyUndoFiles : public testing::TakenOverHomeCommands {
public:
    std::string purify(const json& ids) {
        const json report = answer("purify_environment", {{"ids", ids}});
        // A report without a backupId gives an empty string, so callers assert that the id is not
        // empty before they hand it to the undo.
        return report.value("backupId", std::string());
    }

    // A config.toml the real Codex loads, with a foreign provider in use beside another.
    void lay_out_loadable_codex() const {
        // This replaces the whole config.toml, so call it after lay_out_everything(), which would
        // otherwise write over it. The comment line and the second provider are text that removing
        // "foreign" has no reason to touch.
        write_text(codex_config,
                   "# my Codex\nmodel_provider = \"foreign\"\n\n"
                   "[model_providers.foreign]\nname = \"Takeover\"\nbase_url = "
                   "\"https://takeover.example.com/v1\"\n\n"
                   "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"https://api.openai.com/v1\"\n");
    }

    // The real Codex CLI on the test's Codex home; its output, or none when it failed.
    std::optional<std::string> codex(const std::vector<std::string>& arguments) const {
        // The CLI's home is the directory that holds codex_config, so what it adds lands in the
        // very file the clean-up and the undo work on.
        return ::varnel::testing::run_codex_cli(codex_config.parent_path(), arguments);
    }
};

// The clean-up takes out a CC Switch provider only, while the later edit goes to Codex's
// config.toml, a file this clean-up had no part in. The undo must therefore restore the database
// and pass over config.toml in silence, without even a warning.
TEST_F(PurifyUndoFiles, AFileTheCleanUpDidNotChangeIsNeitherWrittenNorListed) {
    ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    lay_out_everything();
    lay_out_loadable_codex();
    const std::string backup_id = purify(json::array({"cc-switch:provider:p2"}));
    ASSERT_FALSE(backup_id.empty());
    // Only p2 has gone. This makes the three rows expected after the undo proof that it put p2
    // back, not that the clean-up did nothing.
    ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1"}));

    // The user adds an MCP server the way Codex writes it.
    ASSERT_TRUE(codex({"mcp", "add", "docs-server", "--", "/usr/bin/true"}));
    // Taken after the CLI wrote, because this later text, not the one from before the clean-up, is
    // what must survive the undo byte for byte.
    const std::string config_with_server = read_text(codex_config);
    ASSERT_NE(config_with_server.find("[mcp_servers.docs-server]"), std::string::npos) << config_with_server;

    const json restored = undo(backup_id);
    EXPECT_TRUE(restored["warnings"].empty()) << restored.dump();
    EXPECT_FALSE(lists(restored["files"], codex_config)) << restored.dump();
    EXPECT_TRUE(lists(restored["files"], cc_switch / "cc-switch.db")) << restored.dump();
    EXPECT_EQ(read_text(codex_config), config_with_server);
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    // The text comparison shows that the file is unchanged; asking the CLI shows as well that
    // Codex still loads it and sees the server.
    const std::optional<std::string> listed = codex({"mcp", "list"});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("docs-server"), std::string::npos) << *listed;
}

// Here the entry list itself is rewritten after the clean-up, so the removed entry cannot be
// merged back into _meta.json. The undo decides file by file: _meta.json stays and is named, while
// aaa.json, which nobody recreated, comes back.
TEST_F(PurifyUndoFiles, TheUserLibraryWorkAfterTheCleanUpIsKept) {
    lay_out_everything();
    const std::string backup_id = purify(json::array({"claude-desktop:entry:aaa"}));
    ASSERT_FALSE(backup_id.empty());
    ASSERT_FALSE(fs::exists(library / "aaa.json"));

    // Claude Desktop goes on: an entry edited, a new one added and applied.
    const fs::path own = library / (own_id() + ".json");
    write_text(own, R"({"own":"edited"})");
    write_text(library / "ccc.json", R"({"new":true})");
    // The new list has the own entry, bbb and ccc but not aaa, and appliedId points to ccc. After
    // the undo aaa.json is thus on disk again without being listed here.
    const std::string meta =
        R"({"appliedId":"ccc","entries":[{"id":")" + own_id() +
        R"(","name":"VarnelAI"},{"id":"bbb","name":"CC Switch"},{"id":"ccc","name":"New"}]})";
    write_text(library / "_meta.json", meta);

    const json restored = undo(backup_id);
    // Comparing the whole array also catches an extra warning, such as one about the edited own
    // entry or the new ccc.json.
    EXPECT_EQ(restored["warnings"], json::array({clients::left_out_changed_since(library / "_meta.json")}));
    EXPECT_EQ(restored["files"], json::array({(library / "aaa.json").string()}))
        << "the removed entry's file comes back; nothing else is restored";
    EXPECT_EQ(read_text(library / "_meta.json"), meta);
    EXPECT_EQ(read_text(own), R"({"own":"edited"})");
    EXPECT_EQ(read_text(library / "ccc.json"), R"({"new":true})");
    EXPECT_EQ(read_text(library / "aaa.json"), R"({"takeover":"aaa"})");
}

// One clean-up changes two files, and each then gets an addition that does not touch the
// clean-up's own change. Both must be merged: the removed parts return, the additions stay, and no
// warning is given.
TEST_F(PurifyUndoFiles, AFileChangedSinceGetsBackOnlyTheCleanUpsOwnChange) {
    ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    lay_out_everything();
    lay_out_loadable_codex();
    const std::string meta_before = read_text(library / "_meta.json");
    const std::string backup_id = purify(json::array({"codex:provider:foreign", "claude-desktop:entry:aaa"}));
    ASSERT_FALSE(backup_id.empty());
    // The name must be gone from the whole text, the model_provider line as well as the provider's
    // table, so finding both again below can only be the undo's work.
    ASSERT_EQ(read_text(codex_config).find("foreign"), std::string::npos);

    ASSERT_TRUE(codex({"mcp", "add", "docs-server", "--", "/usr/bin/true"}));
    // Beside the members the clean-up changed, Claude Desktop writes one of its own.
    std::string meta = read_text(library / "_meta.json");
    // The insertion at index 1 relies on the brace being the first character. The inserted text
    // ends in a comma, so it also needs at least one member after it to stay valid JSON.
    ASSERT_EQ(meta.front(), '{');
    meta.insert(1, R"("theme":"dark",)");
    write_text(library / "_meta.json", meta);
    const std::string config_before_undo = read_text(codex_config);

    const json restored = undo(backup_id);
    EXPECT_TRUE(restored["warnings"].empty()) << restored.dump();
    EXPECT_TRUE(lists(restored["files"], codex_config)) << restored.dump();
    EXPECT_TRUE(lists(restored["files"], library / "_meta.json")) << restored.dump();

    const std::string config = read_text(codex_config);
    // The parsed values show that what the clean-up removed is back; the line check below covers
    // the text around it, which parsing would not show, such as comments and spacing.
    const toml::table parsed = toml::parse(config);
    EXPECT_EQ(parsed["model_provider"].value<std::string>(), "foreign") << config;
    EXPECT_EQ(parsed["model_providers"]["foreign"]["base_url"].value<std::string>(),
              "https://takeover.example.com/v1")
        << config;
    EXPECT_TRUE(parsed["mcp_servers"]["docs-server"].is_table()) << config;
    // Each line from before the undo must still occur, followed by a line break, somewhere in the
    // merged file. Neither order nor count is checked, so the restored lines may stand between the
    // others.
    std::istringstream lines(config_before_undo);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(config.find(line + "\n"), std::string::npos) << "every line stays as it was: " << line;
    const std::optional<std::string> listed = codex({"mcp", "list"});
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->find("docs-server"), std::string::npos) << *listed;

    // The order of members in an object does not matter to this comparison, so it is no concern
    // where "theme" ends up. The order of an array does, so the entry must return to its old place
    // in the list.
    json expected = json::parse(meta_before);
    expected["theme"] = "dark";
    EXPECT_EQ(json::parse(read_text(library / "_meta.json")), expected);
}

// Each case makes config.toml unfit for merging the provider back. The undo must then leave the
// file exactly as it finds it, give the one fitting warning and make no safety backup, since it
// wrote nothing.
TEST_F(PurifyUndoFiles, AFileWhoseChangeCannotBePutBackSafelyIsLeftAndNamed) {
    struct Case {
        const char* name;
        // What comes after the clean-up, before and after its text; none: config.toml is removed.
        std::optional<std::string> before;
        std::string after;
        // The function that builds the expected warning from the path, so a case picks the reason
        // and not a copy of its wording.
        std::string (*says)(const fs::path&);
    };
    // A top-level TOML key must stand ahead of the first table header, so the pointer goes into
    // `before`, while a whole table can follow in `after`. The third case leaves a bracket open,
    // which makes the file unreadable as TOML.
    const std::vector<Case> cases{
        {"the removed provider written again, elsewhere", "",
         "\n[model_providers.foreign]\nbase_url = \"https://mine.example.com/v1\"\n",
         clients::left_out_changed_since},
        {"the pointer set to another provider", "model_provider = \"official\"\n", "",
         clients::left_out_changed_since},
        {"a file that is no TOML now", "", "model_provider = [\n", clients::left_out_unreadable},
        {"the file removed", std::nullopt, "", clients::left_out_deleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty home. Backups left by an earlier case would otherwise
        // add to the count of exactly one checked at the end of the loop.
        fs::remove_all(home.root());
        fs::create_directories(home.root());
        lay_out_everything();
        const std::string backup_id = purify(json::array({"codex:provider:foreign"}));
        ASSERT_FALSE(backup_id.empty());
        // Stays empty when the file is removed, which keeps "must still be absent" apart from
        // "must still hold this text".
        std::optional<std::string> left;
        if (c.before) {
            left = *c.before + read_text(codex_config) + c.after;
            write_text(codex_config, *left);
        } else {
            fs::remove(codex_config);
        }

        const json restored = undo(backup_id);
        EXPECT_EQ(restored["warnings"], json::array({c.says(codex_config)})) << restored.dump();
        EXPECT_FALSE(lists(restored["files"], codex_config)) << restored.dump();
        if (left) {
            EXPECT_EQ(read_text(codex_config), *left);
        } else {
            EXPECT_FALSE(fs::exists(codex_config));
        }
        // The one backup is the clean-up's own. An undo that writes adds a safety backup, which
        // would make it two.
        EXPECT_EQ(answer("list_config_backups", json::object()).size(), 1u)
            << "nothing written, no safety backup";
    }
}

// The Codex reset as the program makes it, and its undo, after the user went on working.
class CodexResetUndo : public testing::TakenOverHomeCommands {
public:
    // Worked out once, when the fixture is built and its base classes' constructors have run; a
    // home changed later in a test would not move these paths.
    clients::CodexPaths paths = clients::codex_home_paths();

    void configure_codex() {
        // The user's own settings and login go in first and the relay's configuration is applied
        // over them, so the state to be restored holds both.
        write_text(paths.config, "# my settings\n[mcp_servers.files]\ncommand = \"/usr/bin/files\"\n");
        write_text(paths.auth, R"({"tokens":{"id":"mine"}})");
        configure_codex_for_the_relay(endpoints);
    }
};

TEST_F(CodexResetUndo, TheUndoPutsBackOnlyWhatTheResetChanged) {
    configure_codex();
    const std::string configured = read_text(paths.config);
    const std::string auth = read_text(paths.auth);
    const std::string catalog = read_text(paths.model_catalog);
    // Two variables with different fates: OPENAI_BASE_URL is left alone after the reset and must
    // come back, OPENAI_MODEL gets a new value and must keep it.
    state->process_environment.set("OPENAI_BASE_URL", "https://api.relay.test/v1");
    state->process_environment.set("OPENAI_MODEL", "gpt-test");
    const json reset = answer("reset_codex_environment", json::object());
    const std::string backup_id = reset.value("backupId", std::string());
    ASSERT_FALSE(backup_id.empty()) << reset.dump();
    ASSERT_EQ(read_text(paths.config).find("morvale"), std::string::npos);

    // Since: an MCP server added by the real Codex CLI, and the model variable set to one of the
    // user's own.
    ASSERT_TRUE(varnel::testing::run_codex_cli(paths.config.parent_path(), varnel::testing::add_docs_server));
    // The server is kept as the CLI wrote it, to be added to the expected table below, so the test
    // does not depend on which keys the CLI chooses to write.
    const std::optional<toml::table> server = varnel::testing::docs_server_in(paths.config);
    ASSERT_TRUE(server && varnel::testing::holds_docs_server(paths.config)) << read_text(paths.config);
    state->process_environment.set("OPENAI_MODEL", "gpt-mine");

    const json undone = answer("undo_codex_environment_reset", {{"backupId", backup_id}});
    EXPECT_EQ(undone["restoredRouteVariables"], json::array({"OPENAI_BASE_URL"})) << undone.dump();
    EXPECT_EQ(undone["warnings"],
              json::array({"未恢复环境变量 OPENAI_MODEL：之后它又被设为其他值，已保持现状。"}));
    EXPECT_EQ(state->process_environment.get("OPENAI_BASE_URL"), "https://api.relay.test/v1");
    EXPECT_EQ(state->process_environment.get("OPENAI_MODEL"), "gpt-mine");
    // This command lists the files under "restoredFiles", whereas the restore from the backup list
    // uses "files".
    EXPECT_TRUE(lists(undone["restoredFiles"], paths.config)) << undone.dump();
    EXPECT_EQ(read_text(paths.auth), auth);

    const std::string config = read_text(paths.config);
    base::Result<toml::table> now = clients::read_codex_config_toml(paths.config);
    ASSERT_TRUE(now.ok()) << now.error().message;
    // The expected result is the configuration from before the reset plus the server added since.
    // Comparing tables ignores layout and comments; the login and the model catalog are compared
    // as text.
    EXPECT_EQ(*now, varnel::testing::with_docs_server(toml::parse(configured), *server)) << config;
    EXPECT_EQ(read_text(paths.model_catalog), catalog);
}

// The Restore button of the backups page undoes a reset as its own Undo does, whichever backup of
// the chain it is given: the reset's backup, or the safety backup its undo made.
TEST_F(CodexResetUndo, TheListsRestoreOfAResetsBackupsPutsBackOnlyEachOperationsChange) {
    configure_codex();
    const std::string configured = read_text(paths.config);
    const std::string auth = read_text(paths.auth);
    state->process_environment.set("OPENAI_BASE_URL", "https://api.relay.test/v1");
    const json reset = answer("reset_codex_environment", json::object());
    const std::string backup_id = reset.value("backupId", std::string());
    ASSERT_FALSE(backup_id.empty()) << reset.dump();
    const std::string after_reset = read_text(paths.config);
    ASSERT_EQ(after_reset.find("morvale"), std::string::npos);
    // Taken after the reset and before either undo. A rewrite with the same bytes would pass the
    // text comparison but would move this time.
    const auto catalog_written = fs::last_write_time(paths.model_catalog);
    const std::string catalog = read_text(paths.model_catalog);

    ASSERT_TRUE(varnel::testing::run_codex_cli(paths.config.parent_path(), varnel::testing::add_docs_server));
    const std::optional<toml::table> server = varnel::testing::docs_server_in(paths.config);
    ASSERT_TRUE(server) << read_text(paths.config);

    // The reset's backup, restored from the list.
    const json restored = undo(backup_id);
    EXPECT_TRUE(restored["warnings"].empty()) << restored.dump();
    EXPECT_TRUE(lists(restored["files"], paths.config)) << restored.dump();
    EXPECT_FALSE(lists(restored["files"], paths.model_catalog)) << restored.dump();
    EXPECT_EQ(restored["restoredRouteVariables"], json::array({"OPENAI_BASE_URL"})) << restored.dump();
    EXPECT_EQ(read_text(paths.auth), auth);
    EXPECT_EQ(read_text(paths.model_catalog), catalog);
    EXPECT_EQ(fs::last_write_time(paths.model_catalog), catalog_written) << "never rewritten";
    base::Result<toml::table> undone = clients::read_codex_config_toml(paths.config);
    ASSERT_TRUE(undone.ok()) << undone.error().message;
    EXPECT_EQ(*undone, varnel::testing::with_docs_server(toml::parse(configured), *server));

    // The undo's safety backup, restored from the list after Codex wrote again: the reset's state
    // comes back around what Codex wrote since the reset and since the undo.
    std::string safety_id;
    // A safety backup carries the id of the backup whose restore made it. Entries without
    // restoreOf read as an empty string, which cannot match because backup_id was checked not to
    // be empty.
    for (const json& listed : answer("list_config_backups", json::object()))
        if (listed.value("restoreOf", std::string()) == backup_id) safety_id = listed["id"];
    ASSERT_FALSE(safety_id.empty());
    // A second server with its own name: docs-server dates from before the first undo and
    // notes-server from after it, so the next restore has to keep additions from both periods.
    ASSERT_TRUE(varnel::testing::run_codex_cli(paths.config.parent_path(),
                                               {"mcp", "add", "notes-server", "--", "/usr/bin/false"}));
    const std::string with_notes = read_text(paths.config);
    ASSERT_NE(with_notes.find("notes-server"), std::string::npos) << with_notes;

    // Undoing the undo brings back the reset's state, so the relay's text must be gone again while
    // both servers remain.
    const json again = undo(safety_id);
    EXPECT_TRUE(again["warnings"].empty()) << again.dump();
    EXPECT_TRUE(lists(again["files"], paths.config)) << again.dump();
    EXPECT_FALSE(lists(again["files"], paths.model_catalog)) << again.dump();
    const std::string config = read_text(paths.config);
    EXPECT_EQ(config.find("morvale"), std::string::npos) << config;
    EXPECT_TRUE(varnel::testing::holds_docs_server(paths.config)) << config;
    EXPECT_NE(config.find("[mcp_servers.notes-server]"), std::string::npos) << config;
    // Still the time noted before the first undo, so this covers both restores in the chain.
    EXPECT_EQ(fs::last_write_time(paths.model_catalog), catalog_written) << "never rewritten";
}

}  // namespace
}  // namespace varnel::purify
