// A FUSE mount that answers nothing on the Codex home itself or on one of the history folders: the
// status, the start-up recovery, the inspection, the sync, the restore, the prune and the saving of
// the settings each answer, naming the folder that does not answer; none of them is left holding
// the history lock or a conversation's writer lock, and they answer again when asked again.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/sync_operation.hpp"
#include "support/hung_mount.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"
#include "util/worker_threads.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

class HungHistoryFolders : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 1}});
        session_ = builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
    }

    fs::path session_;
};

// The replies as the page gets them, in a child beside the hung mount, with a registry, a pool and
// a start-up recovery of the child's own; then whether the locks a sync takes are free.
std::string replies_beside_hung_mount(const fs::path& home, const std::string& backup_id,
                                      bool locks_reachable) {
    HistoryCommandsInChild commands;
    recover_history_at_start(commands.context(), home);
    nlohmann::json replies;
    replies["status"] = commands.call("codex_desktop_running");
    replies["inspection"] = commands.call("inspect_codex_history");
    replies["sync"] = commands.call("sync_codex_history");
    replies["restore"] = commands.call("restore_codex_history_backup", {{"backupId", backup_id}});
    replies["prune"] = commands.call("prune_codex_history_backups", {{"keepCount", 0}});
    replies["save settings"] =
        commands.call("save_codex_history_settings", {{"settings", {{"keepCount", 2}}}});
    replies["inspection again"] = commands.call("inspect_codex_history");
    replies["recovery"] = startup_recovery_notices(commands.context());
    if (locks_reachable) {
        replies["history lock free"] = is_lock_free(home / "tmp" / "provider-sync.lock");
        replies["writer lock free"] = is_lock_free(home / "thread-writer-locks" / "t1.lock");
    }
    return replies.dump();
}

TEST_F(HungHistoryFolders, EveryHistoryCommandAnswersNamingTheFolderThatDoesNot) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    const std::string backup_id = fs::path(first.value()["backupDir"].get<std::string>()).filename().string();
    fs::create_directories(home() / "tmp");
    fs::create_directories(home() / "thread-writer-locks");
    for (const fs::path& hung :
         {home() / "sessions", home() / "archived_sessions", home() / "backups_state", home()}) {
        SCOPED_TRACE(hung.string());
        const bool locks_reachable = hung != home();
        const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
            hung, [&] { return replies_beside_hung_mount(home(), backup_id, locks_reachable); }, 120);
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "a command waited on the hung mount";
        const nlohmann::json replies = nlohmann::json::parse(run.output);
        const std::string silent =
            util::shown_path(hung) +
            " does not answer (its file system is not responding): nothing was read or "
            "changed. Try again once it answers.";
        EXPECT_TRUE(replies["status"]["resolved"]) << replies.dump();
        EXPECT_EQ(replies["status"]["value"]["notAnswering"], util::shown_path(hung))
            << replies["status"].dump();
        for (const char* command :
             {"inspection", "sync", "restore", "prune", "save settings", "inspection again"}) {
            SCOPED_TRACE(command);
            EXPECT_FALSE(replies[command]["resolved"]) << replies[command].dump();
            EXPECT_EQ(replies[command]["value"]["message"], silent);
        }
        EXPECT_EQ(replies["recovery"], nlohmann::json::array({silent}));
        if (locks_reachable) {
            EXPECT_TRUE(replies["history lock free"]);
            EXPECT_TRUE(replies["writer lock free"]);
        }
    }
    const app::Reply after = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(after.resolved()) << "the mount gone, a sync runs again: " << after.value().dump();
}

// A folder that stops answering in the middle of a run, after the run's first look: a day folder
// where a mount appears that never answers, reached at a step of the run (the worker looks at it
// there). The run is stopped and answers naming the folder, the history lock and the writer lock
// it held are free again, and the next run of the same kind, beside the same hung mount, finishes
// what the stopped one began.
struct StoppedRun {
    const char* command;
    const char* step;
    const char* work;
};

std::string stopped_run_beside_hung_mount(const fs::path& home, const fs::path& hung, const StoppedRun& run,
                                          const std::string& backup_id) {
    setenv("VARNEL_TEST_WAIT_AT", run.step, 1);
    setenv("VARNEL_TEST_WAIT_ON", hung.c_str(), 1);
    HistoryCommandsInChild commands;
    nlohmann::json arguments = nlohmann::json::object();
    if (!backup_id.empty()) arguments["backupId"] = backup_id;
    nlohmann::json replies;
    replies["stopped"] = commands.call(run.command, arguments);
    replies["history lock free"] = is_lock_free(home / "tmp" / "provider-sync.lock");
    replies["writer lock free"] = is_lock_free(home / "thread-writer-locks" / "t1.lock");
    unsetenv("VARNEL_TEST_WAIT_AT");
    unsetenv("VARNEL_TEST_WAIT_ON");
    replies["again"] = commands.call(run.command, arguments);
    return replies.dump();
}

TEST_F(HungHistoryFolders, AFolderThatStopsAnsweringDuringARunStopsItAndTheNextRunFinishesIt) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = home() / "sessions/2025/10/01";
    fs::create_directories(hung);
    fs::create_directories(home() / "tmp");
    fs::create_directories(home() / "thread-writer-locks");
    for (const StoppedRun& run :
         {StoppedRun{"sync_codex_history", "rollout-file", "sync"},
          StoppedRun{"restore_codex_history_backup", "restore-session-file", "restore"}}) {
        SCOPED_TRACE(run.command);
        std::string backup_id;
        if (std::string_view(run.work) == "restore") {
            // The history moved on once more: the restore puts back where the sync above left it.
            builder_.config("relay2");
            const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
            ASSERT_TRUE(synced.resolved()) << synced.value().dump();
            backup_id = fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
        }
        const varnel::testing::HungMountRun beside = varnel::testing::run_beside_hung_mount(
            hung, [&] { return stopped_run_beside_hung_mount(home(), hung, run, backup_id); }, 120);
        ASSERT_TRUE(beside.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(beside.ended) << "a command waited on the hung mount";
        const nlohmann::json replies = nlohmann::json::parse(beside.output);
        EXPECT_FALSE(replies["stopped"]["resolved"]) << replies.dump();
        EXPECT_EQ(replies["stopped"]["value"]["message"],
                  util::shown_path(hung) + " stopped answering during the " + run.work +
                      " (its file system is not responding): the " + run.work +
                      " was stopped. The next sync or restore finishes or rolls back what it began.");
        EXPECT_TRUE(replies["history lock free"]);
        EXPECT_TRUE(replies["writer lock free"]);
        EXPECT_TRUE(replies["again"]["resolved"]) << replies["again"].dump();
        const std::string provider = "morvale";
        EXPECT_NE(varnel::testing::read_text(session_).find("\"model_provider\":\"" + provider + "\""),
                  std::string::npos);
        for (const std::string& row : thread_rows(home() / "state_5.sqlite"))
            EXPECT_NE(row.find("|" + provider + "|"), std::string::npos) << row;
    }
}

// A pinned project on a mount that never answers: the settings' own check reaches it only inside
// the work, after the command's first look, so the saving and the inspection are each stopped,
// naming it, and an inspection without it answers as before.
TEST_F(HungHistoryFolders, APinnedProjectThatDoesNotAnswerStopsTheWorkThatReachesIt) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path project = root_ / "projects" / "remote";
    fs::create_directories(project);
    const varnel::testing::HungMountRun beside = varnel::testing::run_beside_hung_mount(
        project,
        [&] {
            HistoryCommandsInChild commands;
            const nlohmann::json pinned = {{"pinnedProjects", {project.string()}}};
            nlohmann::json replies;
            replies["save"] = commands.call("save_codex_history_settings", {{"settings", pinned}});
            replies["inspection"] = commands.call("inspect_codex_history", {{"options", pinned}});
            replies["inspection without it"] = commands.call("inspect_codex_history");
            return replies.dump();
        },
        120);
    ASSERT_TRUE(beside.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(beside.ended) << "a command waited on the hung mount";
    const nlohmann::json replies = nlohmann::json::parse(beside.output);
    const std::string stopped = util::shown_path(project) + " stopped answering during the ";
    EXPECT_EQ(
        replies["save"]["value"]["message"],
        stopped +
            "saving of the settings (its file system is not responding): the saving of the settings was "
            "stopped. The settings may not have been saved.");
    EXPECT_EQ(replies["inspection"]["value"]["message"],
              stopped +
                  "inspection (its file system is not responding): the inspection was stopped. Nothing was "
                  "changed.");
    EXPECT_TRUE(replies["inspection without it"]["resolved"]) << replies.dump();
}

}  // namespace
}  // namespace varnel::codex_sync
