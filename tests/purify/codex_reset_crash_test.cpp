// A Codex reset killed at each of its steps, then Codex adding an MCP server, then the next start,
// then the reset's undo of every backup the list offers: what Codex wrote stays, the user's route
// variables come back, and no backup is left with its record pending.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "clients/backups.hpp"
#include "clients/write_recovery.hpp"
#include "codex_reset_fixture.hpp"
#include "support/killed_at_step.hpp"
#include "support/real_codex_config.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::unsettled_backups;
using testing::write_text;
using varnel::testing::with_docs_server;
constexpr const char* user_routes =
    "# route for Codex\nOPENAI_BASE_URL=https://api.relay.test/v1\nOPENAI_MODEL=gpt-test\n";

class CodexResetCrash : public CodexReset {
protected:
    void lay_out_afresh() {
        std::error_code none;
        fs::remove_all(paths.config.parent_path(), none);
        fs::remove_all(clients::config_backups_dir(), none);
        configure_codex();
        write_text(scopes.user_dir / "50-openai.conf", user_routes);
    }

    // Runs the reset in a child killed at its `kill_at`-th step (0: never); whether it was killed.
    bool reset_in_child(int kill_at) {
        return ::varnel::testing::killed_at_step(
            kill_at,
            [&](const clients::WriteStepObserver& observer) {
                PurifyContext ctx = context();
                return reset_codex_environment(ctx, observer).ok();
            },
            "the reset");
    }

    // Codex adds an MCP server with the real CLI; the table it wrote, none when the CLI failed.
    std::optional<toml::table> codex_adds_server() const {
        if (!::varnel::testing::run_codex_cli(paths.config.parent_path(), ::varnel::testing::add_docs_server))
            return std::nullopt;
        EXPECT_TRUE(::varnel::testing::holds_docs_server(paths.config)) << read_text(paths.config);
        return ::varnel::testing::docs_server_in(paths.config);
    }
};

TEST_F(CodexResetCrash, AKilledResetLeavesOnlyAnUndoThatKeepsWhatCodexWrote) {
    int killed_trials = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 30);
        SCOPED_TRACE("reset killed at step " + std::to_string(step));
        lay_out_afresh();
        const std::map<std::string, std::string> before = codex_files();
        const std::vector<EnvironmentVariableEntry> variables_before = variables();
        const bool killed = reset_in_child(step);
        if (killed) ++killed_trials;
        const std::optional<toml::table> server = codex_adds_server();
        ASSERT_TRUE(server);
        app::recover_client_files();

        EXPECT_EQ(unsettled_backups(), std::vector<std::string>{});
        PurifyContext ctx = context();
        for (const clients::BackupSummary& backup : clients::list_config_backup_summaries()) {
            base::Result<CodexResetUndoReport> undone = undo_codex_environment_reset(ctx, backup.id);
            ASSERT_TRUE(undone.ok()) << undone.error().message;
            // A backup the list offers holds a change to take back: a reset killed before it changed
            // anything leaves none.
            EXPECT_FALSE(undone->restored_files.empty() && undone->restored_route_variables.empty() &&
                         undone->warnings.empty())
                << backup.id << " took nothing back";
        }
        // The reset is undone, or never happened; the server Codex added stays. Keys a put-back
        // adds to a file Codex has changed since may come in another order.
        const std::string config = read_text(paths.config);
        EXPECT_EQ(toml::parse(config),
                  with_docs_server(toml::parse(before.at(paths.config.string())), *server))
            << config;
        std::map<std::string, std::string> others = codex_files();
        others.erase(paths.config.string());
        std::map<std::string, std::string> others_before = before;
        others_before.erase(paths.config.string());
        EXPECT_EQ(others, others_before);
        EXPECT_EQ(variables(), variables_before);
        if (!killed) break;
    }
    EXPECT_GE(killed_trials, 5);
}

// The undo of a reset killed at each of its steps, then Codex adding an MCP server, then the next
// start: the undo is finished with only the reset's change put back, never Codex's files whole; then
// the undo of that undo takes back only its own change.
TEST_F(CodexResetCrash, AKilledUndoOfAResetIsFinishedWithOnlyTheResetsChange) {
    int killed_trials = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 30);
        SCOPED_TRACE("undo killed at step " + std::to_string(step));
        lay_out_afresh();
        const std::map<std::string, std::string> before = codex_files();
        ASSERT_FALSE(reset_in_child(0));
        const std::vector<clients::BackupSummary> resets = clients::list_config_backup_summaries();
        ASSERT_EQ(resets.size(), 1u);
        const std::string reset_config = read_text(paths.config);

        const bool killed = ::varnel::testing::killed_at_step(
            step,
            [&](const clients::WriteStepObserver& observer) {
                return clients::restore_config_backup(resets.front().id,
                                                      std::string(client_id::codex_desktop),
                                                      codex_reset_undo_owners(), observer)
                    .ok();
            },
            "the undo");
        if (killed) ++killed_trials;
        const std::optional<toml::table> server = codex_adds_server();
        ASSERT_TRUE(server);
        app::recover_client_files();

        EXPECT_EQ(unsettled_backups(), std::vector<std::string>{});
        // The undo is done, or (killed before its first write, with no intent left) not begun; what
        // the start finds begun it finishes. Codex's server stays either way.
        const std::optional<nlohmann::json> recovered = clients::take_write_recovery_report();
        const std::string config = read_text(paths.config);
        const toml::table reset_with_server = with_docs_server(toml::parse(reset_config), *server);
        const bool undone =
            toml::parse(config) == with_docs_server(toml::parse(before.at(paths.config.string())), *server);
        EXPECT_TRUE(undone || toml::parse(config) == reset_with_server) << config;
        EXPECT_TRUE(undone || !recovered) << config;
        if (recovered) {
            EXPECT_EQ(recovered->value("outcome", ""), "finished") << recovered->dump();
        }
        // The undo of the undo takes out the reset's change again, and nothing Codex wrote.
        for (const clients::BackupSummary& backup : clients::list_config_backup_summaries()) {
            if (backup.restore_of.empty()) continue;
            const base::Result<clients::RestoreOutcome> undone = clients::restore_config_backup(
                backup.id, std::string(client_id::codex_desktop), codex_reset_undo_owners());
            ASSERT_TRUE(undone.ok()) << undone.error().message;
            EXPECT_EQ(toml::parse(read_text(paths.config)), reset_with_server);
        }
        if (!killed) break;
    }
    EXPECT_GE(killed_trials, 4);
}

// What a reset killed in the middle of a write of the user's environment folder leaves there: the
// temporary file of the write, the hidden copy of the file's earlier text. The next start removes
// them, and nothing else: a copy a failed write kept and named, or files of other names, stay.
TEST_F(CodexResetCrash, TheStartRemovesWhatAKilledWriteLeftInTheEnvironmentFolder) {
    lay_out_afresh();
    const fs::path folder = scopes.user_dir;
    const fs::path users = folder / "50-openai.conf";
    write_text(folder / ".50-openai.conf.tmp-0123456789ab", "OPENAI_MODEL=gpt-test\n");
    fs::create_hard_link(users, folder / ".50-openai.conf.before-varnelai.tmp-0123456789ab");
    const std::vector<std::string> others = {
        "50-openai.conf",
        // Kept and named by a write that failed to put the file back.
        "50-openai.conf.before-varnelai",
        // Not names of ours.
        ".notes.txt.tmp-0123456789ab",
        ".50-openai.conf.tmp-notours",
    };
    for (const std::string& name : others)
        if (!fs::exists(folder / name)) write_text(folder / name, "# " + name + "\n");

    app::recover_client_files();

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_text(users), user_routes);
}

}  // namespace
}  // namespace varnel::purify
