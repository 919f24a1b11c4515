/*
 * Runs the reset and its undo directly on the fixture's home and checks reports, files, variables
 * and backups after each step. A reset that changes something returns a backup id, and the undo
 * takes that id to put back the Codex files and the route variables saved beside them. Where a
 * test calls both, they share one context, so the undo starts from the process environment and
 * scopes the reset left. For a refusal the tests look at the message and also at what must not
 * have changed. The last test calls the restoring of variables on its own, with entries made by
 * hand.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "codex_reset_fixture.hpp"
#include "purify_fixture.hpp"
#include "support/odd_files.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

TEST_F(CodexReset, ResetThenUndoBringsEveryFileAndVariableBack) {
    configure_codex();
    // This URL differs from the gateway in letter case and has no /v1, yet it counts as the
    // relay's. The comment and OTHER stand between and around the two assignments to show that a
    // removal takes out just the lines it is meant for.
    const std::string user_file =
        "# route for Codex\nOPENAI_BASE_URL=\"https://API.relay.test\"\nOTHER=keep\n"
        "OPENAI_MODEL='gpt-test'\n";
    write_text(scopes.user_dir / "50-openai.conf", user_file);
    write_text(scopes.machine_file, "OPENAI_BASE_URL=https://api.relay.test/v1\nOPENAI_MODEL=gpt-machine\n");
    const auto files_before = codex_files();
    const auto variables_before = variables();
    // Two variables in three scopes give 2 x 3 = 6 entries. The reset clears the process and user
    // scopes, which is 4 of them, and leaves the machine's 2.
    ASSERT_EQ(variables_before.size(), 6u);

    PurifyContext ctx = context();
    base::Result<CodexResetReport> reset = reset_codex_environment(ctx);
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    // Each name is listed once although it was cleared in two scopes.
    EXPECT_EQ(reset->cleared_route_variables, (std::vector<std::string>{"OPENAI_BASE_URL", "OPENAI_MODEL"}));
    EXPECT_EQ(reset->machine_route_variables, (std::vector<std::string>{"OPENAI_BASE_URL", "OPENAI_MODEL"}));
    EXPECT_FALSE(reset->changed_files.empty());
    // The record holds the process entries first, then the user's. The machine's are absent
    // because they were not cleared, and the user's URL keeps its own spelling, so the undo can
    // return that text and not the gateway's.
    EXPECT_EQ(read_text(clients::config_backups_dir() / reset->backup_id / route_environment_file_name),
              R"([{"name":"OPENAI_BASE_URL","scope":"process","value":"https://api.relay.test/v1"},)"
              R"({"name":"OPENAI_MODEL","scope":"process","value":"gpt-test"},)"
              R"({"name":"OPENAI_BASE_URL","scope":"user","value":"https://API.relay.test"},)"
              R"({"name":"OPENAI_MODEL","scope":"user","value":"gpt-test"}])");
    // Only the machine scope is left; the user's other lines stay as they were.
    EXPECT_EQ(variables().size(), 2u);
    EXPECT_EQ(read_text(scopes.user_dir / "50-openai.conf"), "# route for Codex\nOTHER=keep\n");
    EXPECT_FALSE(process.get("OPENAI_BASE_URL"));
    EXPECT_EQ(process.get("PATH"), "/usr/bin");
    EXPECT_EQ(read_text(paths.config).find("morvale"), std::string::npos);
    EXPECT_NE(read_text(paths.config).find("Computer-Use"), std::string::npos);
    // The Computer Use server's file arguments, once regardless of case; options and numbers are no paths.
    ASSERT_EQ(reset->computer_use_paths.size(), 1u);
    EXPECT_EQ(reset->computer_use_paths[0].source, "mcp_servers.Computer-Use.args[0]");
    EXPECT_FALSE(reset->computer_use_paths[0].exists);

    base::Result<CodexResetUndoReport> undo = undo_codex_environment_reset(ctx, reset->backup_id);
    ASSERT_TRUE(undo.ok()) << undo.error().message;
    EXPECT_TRUE(undo->warnings.empty());
    EXPECT_EQ(undo->restored_route_variables, (std::vector<std::string>{"OPENAI_BASE_URL", "OPENAI_MODEL"}));
    EXPECT_EQ(codex_files(), files_before);
    // Compares the values in force and not the text of 50-openai.conf, so it holds whichever file
    // of the user's scope the undo writes them to.
    EXPECT_EQ(variables(), variables_before);
}

TEST_F(CodexReset, TheResetTakesOutOnlyTheRelayLinesOfAFileWithAByteOrderMark) {
    // The UTF-8 byte order mark has to remain the first three bytes of the file, so a line added
    // at the top must go in after it.
    const std::string bom = "\xEF\xBB\xBF";
    configure_codex(bom +
                    "[mcp_servers.files]   # mine\ncommand = '/usr/bin/files'\n\n# later\n[tui]\nx = 1\n");
    PurifyContext ctx = context();
    base::Result<CodexResetReport> reset = reset_codex_environment(ctx);
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    // The two new keys stand above the first table header because in TOML a key below
    // [mcp_servers.files] would belong to that table. The comments, the blank lines and the single
    // quotes of the user's part come through unchanged.
    EXPECT_EQ(read_text(paths.config),
              bom +
                  "model_provider = \"openai\"\ncli_auth_credentials_store = \"file\"\n\n"
                  "[mcp_servers.files]   # mine\ncommand = '/usr/bin/files'\n\n"
                  "# later\n[tui]\nx = 1\n");
}

TEST_F(CodexReset, VariablesThatPointElsewhereAreNeitherSavedNorCleared) {
    // This leaves OPENAI_MODEL in the process with no URL beside it. A model is taken for the
    // relay's by the gateway it goes with, so neither this one nor gpt-x, which goes with another
    // host, may be cleared; the matching URL in the machine's file does not change that.
    process.unset("OPENAI_BASE_URL");
    write_text(scopes.user_dir / "50-openai.conf",
               "OPENAI_BASE_URL=https://other.example/v1\nOPENAI_MODEL=gpt-x\n");
    const std::string before = read_text(scopes.user_dir / "50-openai.conf");
    write_text(scopes.machine_file, "OPENAI_BASE_URL=https://api.relay.test/v1\n");
    PurifyContext ctx = context();
    base::Result<CodexResetReport> reset = reset_codex_environment(ctx);
    ASSERT_TRUE(reset.ok()) << reset.error().message;
    EXPECT_TRUE(reset->cleared_route_variables.empty());
    EXPECT_TRUE(reset->changed_files.empty());
    EXPECT_EQ(reset->machine_route_variables, std::vector<std::string>{"OPENAI_BASE_URL"}) << "still told";
    // No Codex file and nothing to clear: nothing changed, so there is no backup to undo.
    EXPECT_EQ(reset->backup_id, "");
    EXPECT_TRUE(clients::list_config_backup_summaries().empty());
    // The backups folder may be absent or present and empty; either shows that no backup was
    // begun.
    EXPECT_FALSE(fs::exists(clients::config_backups_dir()) && !fs::is_empty(clients::config_backups_dir()));
    EXPECT_EQ(read_text(scopes.user_dir / "50-openai.conf"), before);
    EXPECT_EQ(process.get("OPENAI_MODEL"), "gpt-test");
}

// Runs each kind of node against each of the three Codex files, 2 x 3 = 6 rounds, or 9 as root. A
// round first tries a reset with the node in place, then makes a good reset and tries its undo
// with the node in place.
TEST_F(CodexReset, AResetOrItsUndoWritesNothingWhereAFileIsNoRegularFile) {
    struct Node {
        const char* name;
        // The path must be free when this is called, since mkfifo, mknod and create_symlink fail
        // on a name that exists.
        std::function<void(const fs::path&)> make;  // in place of the file at the path
    };
    // The FIFOs that links point to are kept apart from the Codex folder. Their names depend on
    // the target alone, so the folder is emptied before each use, or mkfifo would fail on the name
    // of an earlier one.
    const fs::path spare = home.root() / "nodes";
    fs::create_directories(spare);
    std::vector<Node> nodes = {
        {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to a FIFO",
         [&](const fs::path& path) {
             const fs::path fifo = spare / ("fifo-" + path.filename().string());
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, path);
         }},
    };
    // Making a device node needs root, so other users run the rounds without it.
    if (::geteuid() == 0) {
        // A null device of the test's own, never one under /dev.
        nodes.push_back({"a null device", [](const fs::path& path) {
                             ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                         }});
    }
    // fs::status follows links, so a link to a FIFO reports the type of the FIFO.
    auto node_kind = [](const fs::path& path) { return fs::status(path).type(); };
    for (const Node& node : nodes) {
        for (const fs::path& target : {paths.config, paths.auth, paths.model_catalog}) {
            SCOPED_TRACE(std::string(node.name) + " at " + target.filename().string());
            const std::string says =
                ::varnel::testing::shown_under_home(home.root(), target) + " is not a regular file";
            fs::remove_all(paths.config.parent_path());
            fs::remove_all(clients::config_backups_dir());
            for (const fs::path& file : fs::directory_iterator(spare)) fs::remove(file);
            // The reset in the second half of the previous round cleared this variable, so it is
            // set again for the check that a refused reset leaves it alone.
            process.set("OPENAI_BASE_URL", "https://api.relay.test/v1");
            configure_codex();

            // The reset: refused before its backup, so nothing at all is written.
            std::map<std::string, std::string> before = codex_files();
            fs::remove(target);
            node.make(target);
            // The target is dropped from both maps because it now holds the node; its type is
            // compared separately.
            before.erase(target.string());
            const fs::file_type kind = node_kind(target);
            PurifyContext ctx = context();
            base::Result<CodexResetReport> refused = reset_codex_environment(ctx);
            ASSERT_FALSE(refused.ok());
            EXPECT_NE(refused.error().message.find(says), std::string::npos) << refused.error().message;
            EXPECT_EQ(node_kind(target), kind);
            auto files = codex_files();
            files.erase(target.string());
            EXPECT_EQ(files, before);
            EXPECT_EQ(process.get("OPENAI_BASE_URL"), "https://api.relay.test/v1");
            EXPECT_TRUE(clients::list_config_backup_summaries().empty());

            // The undo of a reset made before the node was put there.
            fs::remove(target);
            // With the backups gone, the count of 1 at the end of the round can only be the backup
            // of the reset that follows.
            fs::remove_all(clients::config_backups_dir());
            configure_codex();
            base::Result<CodexResetReport> reset = reset_codex_environment(ctx);
            ASSERT_TRUE(reset.ok()) << reset.error().message;
            // From here on, before means the state the reset left, which a refused undo must not
            // alter.
            before = codex_files();
            if (fs::exists(target)) fs::remove(target);
            for (const fs::path& file : fs::directory_iterator(spare)) fs::remove(file);
            node.make(target);
            base::Result<CodexResetUndoReport> undo = undo_codex_environment_reset(ctx, reset->backup_id);
            if (target == paths.model_catalog) {
                // The reset left the catalog as it was: its undo does not touch what is there now.
                ASSERT_TRUE(undo.ok()) << undo.error().message;
                EXPECT_EQ(node_kind(target), kind);
                EXPECT_TRUE(undo->warnings.empty());
                continue;
            }
            ASSERT_FALSE(undo.ok());
            // The undo's message is this sentence and nothing else, whereas for the reset it is
            // enough that the message contains it.
            EXPECT_EQ(undo.error().message, says);
            EXPECT_EQ(node_kind(target), kind);
            files = codex_files();
            files.erase(target.string());
            before.erase(target.string());
            EXPECT_EQ(files, before) << "nothing of the batch is written";
            EXPECT_FALSE(process.get("OPENAI_BASE_URL")) << "the variables are not restored either";
            EXPECT_EQ(clients::list_config_backup_summaries().size(), 1u) << "no safety backup";
        }
    }
}

// Goes through several refusals against one reset backup by changing its route record, and ends
// with an undo that succeeds in part. The refusals must leave the backup usable, or the last step
// would have nothing to restore.
TEST_F(CodexReset, UndoRefusesWhatIsNotAResetBackup) {
    configure_codex();
    PurifyContext ctx = context();
    // An existing backup of a Codex file, but one made for another purpose, so the undo has to
    // look at what the backup is and not just whether the id can be found.
    auto other = clients::create_config_backup("codex-desktop", {paths.config}, "pre-apply");
    ASSERT_TRUE(other.ok());
    auto refused = undo_codex_environment_reset(ctx, other->id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "所选备份不是VarnelAI创建的 Codex 净化备份。");

    base::Result<CodexResetReport> reset = reset_codex_environment(ctx);
    ASSERT_TRUE(reset.ok());
    const fs::path route_file =
        clients::config_backups_dir() / reset->backup_id / route_environment_file_name;
    const std::string after_reset = read_text(paths.config);

    // 16385 bytes is one more than 16 KiB. A run of spaces is not valid JSON either, so the
    // message shows that the size is checked before the content.
    write_text(route_file, std::string(16385, ' '));
    refused = undo_codex_environment_reset(ctx, reset->backup_id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Codex 路由备份文件过大，已拒绝还原。");

    // A reset backup without its route record is refused as a whole: the Codex files, which could
    // still be restored, stay as the reset left them.
    fs::remove(route_file);
    refused = undo_codex_environment_reset(ctx, reset->backup_id);
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(read_text(paths.config), after_reset);

    // A saved URL for another gateway: the files come back, the variables are only a warning.
    write_text(route_file, R"([{"name":"OPENAI_BASE_URL","scope":"user","value":"https://old.example/v1"}])");
    base::Result<CodexResetUndoReport> undo = undo_codex_environment_reset(ctx, reset->backup_id);
    ASSERT_TRUE(undo.ok()) << undo.error().message;
    // The configuration differs from its state after the reset, so the files were restored even
    // though the variables were not; the undo still counts as a success and carries the reason as
    // a warning.
    EXPECT_NE(read_text(paths.config), after_reset);
    EXPECT_EQ(undo->warnings,
              (std::vector<std::string>{"配置文件已还原，但路由环境变量未能全部恢复：Codex route backup does "
                                        "not match the current /v1 gateway."}));
    EXPECT_FALSE(fs::exists(scopes.user_dir / own_environment_file_name));
}

TEST_F(CodexReset, RestoreChecksEveryEntryBeforeChangingAnything) {
    struct Case {
        const char* name;
        std::vector<EnvironmentVariableEntry> entries;
        const char* message;
    };
    // In the first case the URL entry is valid and comes before the bad one. Restoring entry by
    // entry would write it before reaching the machine entry, which is what the check on the
    // folder below would catch. The last case has a permitted name and scope, but no gateway entry
    // to show whose model it is.
    const Case cases[] = {
        {"machine scope",
         {{"OPENAI_BASE_URL", "user", "https://api.relay.test/v1"}, {"OPENAI_MODEL", "machine", "m"}},
         "Codex route backup contains an unsupported value."},
        {"another name", {{"PATH", "process", "/tmp"}}, "Codex route backup contains an unsupported value."},
        {"a model without its gateway",
         {{"OPENAI_MODEL", "user", "m"}},
         "Codex model backup has no matching owned gateway."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto restored = restore_route_variables(c.entries, endpoints.gateway_base, process, scopes);
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().message, c.message);
        // Nothing in this test creates the folder, so its existence would mean that an entry was
        // written before the list was refused.
        EXPECT_FALSE(fs::exists(scopes.user_dir));
    }
}

}  // namespace
}  // namespace varnel::purify
