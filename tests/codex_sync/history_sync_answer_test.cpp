// What a history sync says it did, through the command the page calls: database rows and session
// files counted apart, a conversation whose file the sync left keeping its row as it is, a rewrite
// that a link stopped said as stopped with the link among the skipped files, and a sync that
// changed nothing leaving no backup behind.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/rollout_io.hpp"
#include "support/hung_mount.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

// The provider each conversation's row names, in the order given.
std::vector<std::string> row_providers(const fs::path& database, const std::vector<std::string>& ids) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
    std::vector<std::string> providers;
    for (const std::string& id : ids) {
        SQLite::Statement query(db, "SELECT COALESCE(model_provider, '<null>') FROM threads WHERE id = ?");
        query.bind(1, id);
        providers.push_back(query.executeStep() ? query.getColumn(0).getString() : "<no row>");
    }
    return providers;
}

void set_rollout_path(const fs::path& database, const std::string& id, const std::string& rollout_path) {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE threads SET rollout_path = ? WHERE id = ?");
    update.bind(1, rollout_path);
    update.bind(2, id);
    ASSERT_EQ(update.exec(), 1);
}

bool has_text(const nlohmann::json& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

class HistorySyncAnswer : public HistoryCommandTest<> {
protected:
    // Three conversations under "openai" while config.toml names "morvale"; each row names its file.
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 1}, {"t2", "openai", 1}, {"t3", "openai", 1}});
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_.rollout("sessions/2025/09/30/rollout-t2.jsonl", "openai");
        builder_.rollout("sessions/2025/09/30/rollout-t3.jsonl", "openai");
        // As Codex leaves it: the workspace step finds nothing to add.
        builder_.global_state(
            R"({"active-workspace-roots":[],"electron-saved-workspace-roots":[],"electron-workspace-root-labels":[],"project-order":[]})");
    }

    fs::path state() const { return home() / "state_5.sqlite"; }

    app::Reply sync() {
        app::Reply reply = call("sync_codex_history", nlohmann::json::object());
        EXPECT_TRUE(reply.resolved()) << reply.value().dump();
        return reply;
    }
};

// One session file that is a link stops the rewrite before its first write: no file is rewritten,
// so no row moves either; the answer names the link where the page lists skipped files, says the
// rewrite stopped, and a sync that changed nothing keeps no backup.
TEST_F(HistorySyncAnswer, ARewriteALinkStoppedMovesNoRowAndIsSaidAsStopped) {
    const fs::path elsewhere = root_ / "elsewhere.jsonl";
    write_text(elsewhere, session_meta_line("linked", "openai") + "\n");
    const fs::path link = home() / "sessions/2025/09/30/rollout-linked.jsonl";
    fs::create_symlink(elsewhere, link);
    const auto files = file_snapshot(home(), false);

    const nlohmann::json answer = sync().value();
    EXPECT_EQ(answer["rewrittenSessionFiles"], 0);
    EXPECT_EQ(answer["sqliteRowsUpdated"], 0) << "rows and files agree";
    EXPECT_EQ(answer["rewriteStoppedAt"], util::shown_path(link));
    EXPECT_EQ(answer["skippedRolloutFiles"],
              nlohmann::json::array({{{"path", util::shown_path(link)}, {"reason", "link"}}}));
    EXPECT_EQ(answer["skippedLockedRolloutFiles"], 1);
    EXPECT_TRUE(
        has_text(answer["warnings"], "Links are not allowed in managed history paths: " + link.string()));
    EXPECT_EQ(row_providers(state(), {"t1", "t2", "t3"}),
              (std::vector<std::string>{"openai", "openai", "openai"}));
    EXPECT_EQ(file_snapshot(home(), false), files);
    EXPECT_TRUE(answer["backupDir"].is_null());
    EXPECT_EQ(answer["backups"], nlohmann::json::array());
    EXPECT_EQ(list_history_backups(home()), std::vector<std::string>());
    EXPECT_EQ(fs::read_symlink(link), elsewhere);
}

// Each way the sync leaves a conversation's file: its row stays as it is, while the others' rows and
// files move together. Codex names a row's file by its absolute path; older rows relative to the home.
TEST_F(HistorySyncAnswer, AConversationWhoseFileIsLeftKeepsItsRow) {
    struct Case {
        const char* name;
        // Lays out t3's file so that the sync leaves it; answers where the row names it.
        std::function<std::string(const fs::path& home, const fs::path& root)> leave_t3;
    };
    const Case cases[] = {
        {"a FIFO where its file should be",
         [](const fs::path& home, const fs::path&) {
             const fs::path file = home / "sessions/2025/09/30/rollout-t3.jsonl";
             fs::remove(file);
             EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
             return file.string();
         }},
        {"a day folder that is a link, never followed",
         [](const fs::path& home, const fs::path& root) {
             const fs::path day = root / "dotfiles/01";
             fs::create_directories(day);
             fs::rename(home / "sessions/2025/09/30/rollout-t3.jsonl", day / "rollout-t3.jsonl");
             fs::create_symlink(day, home / "sessions/2025/10");
             return (home / "sessions/2025/10/rollout-t3.jsonl").string();
         }},
        {"the same, the row naming its file relative to the home",
         [](const fs::path& home, const fs::path& root) {
             const fs::path day = root / "dotfiles/02";
             fs::create_directories(day);
             fs::rename(home / "sessions/2025/09/30/rollout-t3.jsonl", day / "rollout-t3.jsonl");
             fs::create_symlink(day, home / "sessions/2025/11");
             return std::string("sessions/2025/11/rollout-t3.jsonl");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::remove_all(root_ / "dotfiles");
        SetUp();
        set_rollout_path(state(), "t1", (home() / "sessions/2025/09/30/rollout-t1.jsonl").string());
        set_rollout_path(state(), "t3", c.leave_t3(home(), root_));

        const nlohmann::json answer = sync().value();
        EXPECT_EQ(answer["rewrittenSessionFiles"], 2);
        EXPECT_TRUE(answer["rewriteStoppedAt"].is_null());
        EXPECT_EQ(row_providers(state(), {"t1", "t2", "t3"}),
                  (std::vector<std::string>{"morvale", "morvale", "openai"}));
        // Only the moved rows are counted: each row's provider, and its user-event mark where unset.
        EXPECT_EQ(answer["sqliteRowsUpdated"], 2);
        EXPECT_EQ(rollout_file_provider(home() / "sessions/2025/09/30/rollout-t1.jsonl"), "morvale");
        EXPECT_FALSE(answer["backupDir"].is_null()) << "a sync that changed something keeps its backup";
    }
}

// The sync as the page calls it, in a child process beside a hung mount: a registry and a pool of
// the child's own (the test's pool threads are not in it).
std::string sync_reply_in_child() {
    return HistoryCommandsInChild().call("sync_codex_history").dump();
}

// A folder of the sessions on a mount that never answers is named as not checked; the conversation
// whose file lies there keeps its row, while the others move with their files.
TEST_F(HistorySyncAnswer, AConversationBelowAHungFolderKeepsItsRow) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = home() / "sessions/2025/10";
    fs::create_directories(hung);
    fs::rename(home() / "sessions/2025/09/30/rollout-t3.jsonl", hung / "rollout-t3.jsonl");
    set_rollout_path(state(), "t3", (hung / "rollout-t3.jsonl").string());

    const varnel::testing::HungMountRun run =
        varnel::testing::run_beside_hung_mount(hung, sync_reply_in_child);
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended) << "the sync waited on the hung mount";
    const nlohmann::json reply = nlohmann::json::parse(run.output);
    ASSERT_TRUE(reply["resolved"]) << reply.dump();
    EXPECT_TRUE(
        has_text(reply["value"]["warnings"],
                 util::shown_path(hung) +
                     " is on another file system: not checked, its session files are left as they are"))
        << reply.dump();
    EXPECT_EQ(reply["value"]["rewrittenSessionFiles"], 2);
    EXPECT_EQ(reply["value"]["sqliteRowsUpdated"], 2);
    EXPECT_EQ(row_providers(state(), {"t1", "t2", "t3"}),
              (std::vector<std::string>{"morvale", "morvale", "openai"}));
    EXPECT_EQ(rollout_file_provider(hung / "rollout-t3.jsonl"), "openai");
}

// A sync that finds nothing to change says so with zero counts and makes no new backup; the backup
// of the sync before it stays listed.
TEST_F(HistorySyncAnswer, ASyncThatChangesNothingLeavesNoBackup) {
    const nlohmann::json first = sync().value();
    ASSERT_FALSE(first["backupDir"].is_null());
    EXPECT_EQ(first["rewrittenSessionFiles"], 3);
    EXPECT_EQ(first["sqliteRowsUpdated"], 3);
    const std::vector<std::string> backups = list_history_backups(home());
    ASSERT_EQ(backups.size(), 1u);

    const nlohmann::json again = sync().value();
    EXPECT_EQ(again["rewrittenSessionFiles"], 0);
    EXPECT_EQ(again["sqliteRowsUpdated"], 0);
    EXPECT_TRUE(again["backupDir"].is_null());
    EXPECT_EQ(again["backups"], nlohmann::json::array());
    EXPECT_EQ(list_history_backups(home()), backups);
    for (const auto& entry : fs::directory_iterator(history_backups_root(home())))
        EXPECT_EQ(entry.path().filename().string(), backups.front()) << "nothing half removed is left";

    // With no global state and nothing to put in it, the workspace step makes none: still nothing
    // changed, and still no backup. With a project to pin it is made, and that is a change.
    fs::remove(home() / ".codex-global-state.json");
    const nlohmann::json bare = sync().value();
    EXPECT_EQ(bare["sqliteRowsUpdated"], 0);
    EXPECT_FALSE(fs::exists(home() / ".codex-global-state.json"));
    EXPECT_FALSE(fs::exists(home() / ".codex-global-state.json.bak"));
    EXPECT_TRUE(bare["backupDir"].is_null());
    EXPECT_EQ(list_history_backups(home()), backups);

    const fs::path project = root_ / "project";
    fs::create_directories(project);
    nlohmann::json options = {{"pinnedProjects", {project.string()}}, {"restorePinnedProjects", true}};
    const app::Reply pinned = call("sync_codex_history", {{"options", options}});
    ASSERT_TRUE(pinned.resolved()) << pinned.value().dump();
    EXPECT_EQ(pinned.value()["addedSidebarProjects"], 1);
    EXPECT_TRUE(fs::exists(home() / ".codex-global-state.json"));
    EXPECT_FALSE(pinned.value()["backupDir"].is_null());
    EXPECT_EQ(list_history_backups(home()).size(), 2u);
}

// A database that is none beside a link among the session files: nothing changes, and the answer
// names that database in one form, as the rest of the page does ("~/…").
TEST_F(HistorySyncAnswer, NothingChangedBesideABrokenDatabaseAndALinkNamesTheDatabaseOnce) {
    write_text(state(), "not a database\n");
    fs::create_symlink(root_ / "elsewhere.jsonl", home() / "sessions/2025/09/30/rollout-linked.jsonl");

    const nlohmann::json answer = sync().value();
    EXPECT_EQ(answer["sqliteRowsUpdated"], 0);
    EXPECT_EQ(answer["rewrittenSessionFiles"], 0);
    EXPECT_TRUE(answer["backupDir"].is_null());
    EXPECT_EQ(list_history_backups(home()), std::vector<std::string>());
    EXPECT_TRUE(has_text(answer["warnings"], "Not a Codex history database: " + util::shown_path(state())))
        << answer["warnings"].dump();
    for (const auto& warning : answer["warnings"]) {
        const std::string text = warning.get<std::string>();
        if (text.rfind("Links are not allowed", 0) == 0) continue;  // the link, as Codex's files name it
        EXPECT_EQ(text.find(state().string()), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace varnel::codex_sync
