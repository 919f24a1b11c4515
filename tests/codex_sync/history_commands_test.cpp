// The five history commands through the command registry, with CODEX_HOME pointing at a
// temporary Codex home and the page's events recorded.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "codex_sync/database_restore.hpp"
#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/history_worker.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/sync_operation.hpp"
#include "support/answer_within.hpp"
#include "support/file_size_limit.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

class RecordingSink final : public app::EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard guard(lock);
        events.emplace_back(std::string(event), payload);
    }
    void send_to_channel(const app::ChannelRef&, const nlohmann::ordered_json&) override {}

    std::mutex lock;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

class HistoryCommandsTest : public HistoryCommandTest<RecordingSink> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 1}});
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    }

    // Every history command runs as a task, off the page's thread.
    app::Reply call(const std::string& name, nlohmann::json args) {
        const app::CommandEntry* entry = registry_.find(name);
        EXPECT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->runs, app::Runs::task);
        return HistoryCommandTest::call(name, std::move(args));
    }
};

TEST_F(HistoryCommandsTest, SyncReportsStartAndEndOfEachRunUnderItsOwnId) {
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    EXPECT_EQ(first.value()["status"], "sync");
    EXPECT_EQ(first.value()["sqliteRowsUpdated"], 3);
    const app::Reply preview = call("sync_codex_history", {{"options", {{"dryRun", true}}}});
    ASSERT_TRUE(preview.resolved());

    ASSERT_EQ(sink_->events.size(), 4u);
    for (const auto& [name, payload] : sink_->events) EXPECT_EQ(name, "history-sync://progress");
    EXPECT_EQ(sink_->events[0].second.dump(), R"({"operationId":")" +
                                                  sink_->events[0].second["operationId"].get<std::string>() +
                                                  R"(","status":"running"})");
    EXPECT_EQ(sink_->events[1].second.dump(),
              R"({"operationId":")" + sink_->events[0].second["operationId"].get<std::string>() +
                  R"(","sessionFiles":1,"sqliteRowsUpdated":3,"status":"completed"})");
    EXPECT_NE(sink_->events[0].second["operationId"], sink_->events[2].second["operationId"]);
    EXPECT_EQ(operations_.size(), 2u);
    for (const auto& [id, operation] : operations_) {
        EXPECT_EQ(operation.status, "completed");
        EXPECT_TRUE(operation.finished_at.has_value());
    }
}

TEST_F(HistoryCommandsTest, FailedSyncSendsOnlyTheStartAndIsRecordedAsFailed) {
    const app::Reply refused = call("sync_codex_history", {{"options", {{"keepCount", 0}}}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value()["message"], "Automatic backup retention must be between 1 and 1000");
    ASSERT_EQ(sink_->events.size(), 1u);
    ASSERT_EQ(operations_.size(), 1u);
    EXPECT_EQ(operations_.begin()->second.status, "failed");
}

TEST_F(HistoryCommandsTest, ArgumentsThatCannotBeReadAreRefusedBeforeTheBody) {
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* answer;
    };
    for (const Case& c :
         {Case{"inspect_codex_history",
               {{"options", {{"keepCount", "5"}}}},
               "invalid args `options` for command `inspect_codex_history`: invalid type: string \"5\""},
          Case{"restore_codex_history_backup", nlohmann::json::object(),
               "invalid args `backupId` for command `restore_codex_history_backup`: command "
               "restore_codex_history_backup missing required key backupId"},
          Case{"prune_codex_history_backups",
               {{"keepCount", -1}},
               "invalid args `keepCount` for command `prune_codex_history_backups`: invalid value: integer "
               "`-1`"},
          Case{"save_codex_history_settings", nlohmann::json::object(),
               "invalid args `settings` for command `save_codex_history_settings`: command "
               "save_codex_history_settings missing required key settings"}}) {
        SCOPED_TRACE(c.command);
        const app::Reply reply = call(c.command, c.args);
        ASSERT_FALSE(reply.resolved());
        ASSERT_TRUE(reply.value().is_string());
        EXPECT_EQ(reply.value().get<std::string>().rfind(c.answer, 0), 0u) << reply.value().dump();
    }
    EXPECT_TRUE(sink_->events.empty());
}

TEST_F(HistoryCommandsTest, SettingsSavedThenInspectedAndBackupsPrunedAndRestored) {
    const app::Reply saved =
        call("save_codex_history_settings", {{"settings", {{"keepCount", 2}}}, {"stateLabel", ""}});
    ASSERT_TRUE(saved.resolved()) << saved.value().dump();
    EXPECT_EQ(saved.value()["status"], "");
    // Each sync finds a file to rewrite: one that changes nothing keeps no backup.
    for (int i = 0; i < 3; ++i) {
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        ASSERT_TRUE(call("sync_codex_history", nlohmann::json::object()).resolved());
    }

    const app::Reply inspected = call("inspect_codex_history", nlohmann::json::object());
    ASSERT_TRUE(inspected.resolved());
    EXPECT_EQ(inspected.value()["settings"]["keepCount"], 2);
    ASSERT_EQ(inspected.value()["backups"].size(), 3u);

    const app::Reply pruned = call("prune_codex_history_backups", {{"keepCount", 1}});
    ASSERT_TRUE(pruned.resolved()) << pruned.value().dump();
    EXPECT_EQ(pruned.value()["deletedCount"], 2);
    EXPECT_GT(pruned.value()["freedBytes"].get<std::uint64_t>(), 0u);

    const std::string newest = inspected.value()["backups"][0];
    // The newest backup was made by the third sync, over providers the first had already changed:
    // putting its values back changes no database.
    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", newest}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_EQ(restored.value()["restoredDatabases"], 0);
    EXPECT_EQ(restored.value()["restoredDeletedSessionFiles"], 0);
    const app::Reply refused = call("restore_codex_history_backup", {{"backupId", "../x"}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value()["message"], "Invalid managed backup identifier");
}

// The bytes of the backup's files that have no name outside it: what removing it gives back.
std::uint64_t bytes_only_in(const fs::path& backup, const fs::path& home) {
    std::set<std::pair<dev_t, ino_t>> elsewhere;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path() == backup) it.disable_recursion_pending();
        struct stat info {};
        if (it->is_regular_file() && ::lstat(it->path().c_str(), &info) == 0)
            elsewhere.insert({info.st_dev, info.st_ino});
    }
    std::uint64_t only = 0;
    for (const auto& entry : fs::recursive_directory_iterator(backup)) {
        struct stat info {};
        if (entry.is_regular_file() && ::lstat(entry.path().c_str(), &info) == 0 &&
            !elsewhere.count({info.st_dev, info.st_ino}))
            only += static_cast<std::uint64_t>(info.st_size);
    }
    return only;
}

std::uint64_t session_copy_bytes(const fs::path& backup) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(backup / "session-files")) total += entry.file_size();
    return total;
}

// A prune counts as freed only the files whose last name it removed: a backup's session copies
// share their data with the old content a sync keeps beside each file it rewrote, so they free
// nothing until the user deletes those too.
TEST_F(HistoryCommandsTest, APruneCountsOnlyWhatItReallyFrees) {
    for (int i = 0; i < 20; ++i)
        builder_.rollout("sessions/2025/10/01/rollout-big" + std::to_string(i) + ".jsonl", "openai", 200,
                         500);
    ASSERT_TRUE(call("sync_codex_history", nlohmann::json::object()).resolved());
    for (const bool copies_deleted : {false, true}) {
        SCOPED_TRACE(copies_deleted ? "old contents deleted" : "old contents kept");
        if (copies_deleted) {
            std::vector<fs::path> old_contents;
            for (const auto& entry : fs::recursive_directory_iterator(home() / "sessions")) {
                if (entry.path().string().find(".history-management-") != std::string::npos)
                    old_contents.push_back(entry.path());
            }
            ASSERT_FALSE(old_contents.empty());
            for (const fs::path& copy : old_contents) fs::remove(copy);
        }
        // Each sync names the other provider, so it rewrites every session file.
        builder_.config(copies_deleted ? "morvale" : "openai");
        ASSERT_TRUE(call("sync_codex_history", nlohmann::json::object()).resolved());
        const std::vector<std::string> backups = list_history_backups(home());
        ASSERT_EQ(backups.size(), 2u);
        const fs::path oldest = history_backups_root(home()) / backups.back();
        const std::uint64_t freed = bytes_only_in(oldest, home());
        const std::uint64_t whole = history_backup_size(oldest);
        if (copies_deleted)
            EXPECT_EQ(freed, whole);
        else
            EXPECT_LE(freed + session_copy_bytes(oldest), whole);

        const app::Reply pruned = call("prune_codex_history_backups", {{"keepCount", 1}});
        ASSERT_TRUE(pruned.resolved()) << pruned.value().dump();
        EXPECT_EQ(pruned.value()["deletedCount"], 1);
        EXPECT_EQ(pruned.value()["freedBytes"].get<std::uint64_t>(), freed);
    }
}

TEST_F(HistoryCommandsTest, TheInspectionTellsWhatTheStartDidWithAnInterruptedRunUntilTheNextSync) {
    // A sync that died while making its backup: its record and its half-made backup.
    HistoryRunRecord record = new_history_run_record(run_operation_sync, "morvale", HistorySyncOptions{});
    ASSERT_TRUE(write_history_run_record(builder_.home(), record));
    fs::create_directories(history_backups_root(builder_.home()) / ".partial-restore-20250930-081244/db");
    const HistoryContext context{operations_lock_, operations_, blocking_pool_, recovery_,
                                 test_history_worker()};
    recover_history_at_start(context, builder_.home());
    // Called at once, the inspection waits for the recovery the start handed to the pool.
    const app::Reply inspected = call("inspect_codex_history", nlohmann::json::object());
    ASSERT_TRUE(inspected.resolved());
    EXPECT_EQ(inspected.value()["warnings"],
              nlohmann::ordered_json::array(
                  {"An interrupted history sync was rolled back: it stopped while making its "
                   "backup, before any conversation was changed"}));
    EXPECT_FALSE(fs::exists(history_run_record_path(builder_.home())));
    EXPECT_FALSE(fs::exists(history_backups_root(builder_.home()) / ".partial-restore-20250930-081244"));

    ASSERT_TRUE(call("sync_codex_history", nlohmann::json::object()).resolved());
    const app::Reply later = call("inspect_codex_history", nlohmann::json::object());
    EXPECT_EQ(later.value()["warnings"], nlohmann::json::array());
    // A start with nothing interrupted tells nothing and leaves the home alone.
    const auto tree = whole_tree(builder_.home());
    recover_history_at_start(context, builder_.home());
    EXPECT_TRUE(startup_recovery_notices(context).empty());
    EXPECT_EQ(whole_tree(builder_.home()), tree);
}

// The first line of a file and the rest after it.
std::pair<std::string, std::string> split_first_line(const std::string& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return {text, ""};
    return {text.substr(0, end + 1), text.substr(end + 1)};
}

void append_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string backup_id_of(const app::Reply& sync) {
    return fs::path(sync.value()["backupDir"].get<std::string>()).filename().string();
}

// A file size limit stops the backup that a sync, and a restore before it changes anything, makes
// at its first database copy: the answer names that copy, and neither a half backup nor anything
// else of the Codex home is left changed.
TEST_F(HistoryCommandsTest, AFileSizeLimitEndsTheBackupNamingTheFileAndLeavesTheHomeAsItWas) {
    const fs::path home = builder_.home();
    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    const std::uintmax_t database_bytes = fs::file_size(home / "state_5.sqlite");
    ASSERT_GT(database_bytes, 8192u);
    // Each file's name with a digest of its content, so that a failure shows what differs.
    const auto tree = [&] {
        std::map<std::string, std::size_t> digests;
        for (const auto& [name, content] : whole_tree(home))
            digests[name] = std::hash<std::string>{}(content);
        return digests;
    };
    const auto before = tree();

    const std::vector<std::pair<std::string, nlohmann::json>> commands = {
        {"sync_codex_history", nlohmann::json::object()},
        {"restore_codex_history_backup", {{"backupId", backup_id_of(synced)}}}};
    for (const auto& [command, args] : commands) {
        SCOPED_TRACE(command);
        std::optional<app::Reply> refused;
        {
            const ::varnel::testing::FileSizeLimit limit(8192);
            refused = call(command, args);
        }
        ASSERT_FALSE(refused->resolved());
        const std::string message = refused->value()["message"];
        const std::string partial =
            "File too large: " + util::shown_path(history_backups_root(home) / partial_backup_prefix);
        EXPECT_EQ(message.rfind(partial, 0), 0u) << message;
        EXPECT_TRUE(message.ends_with("/db/state_5.sqlite")) << message;
        EXPECT_EQ(tree(), before);
    }
}

// A sync changes only each session file's first line; its restore puts that line back and keeps
// every line written since, and brings back a session file that is gone.
TEST_F(HistoryCommandsTest, ARestorePutsBackTheFirstLinesAndKeepsWhatWasWrittenSince) {
    const fs::path home = builder_.home();
    const fs::path t1 = home / "sessions/2025/09/30/rollout-t1.jsonl";
    const fs::path t2 = builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai", 2);
    const fs::path t3 = builder_.rollout("sessions/2025/10/01/rollout-t3.jsonl", "openai", 1);
    const fs::path gone = builder_.rollout("sessions/2025/10/02/rollout-gone.jsonl", "openai", 4);
    fs::permissions(t1, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::map<fs::path, std::string> before;
    for (const fs::path& file : {t1, t2, t3, gone}) before[file] = read_text(file);

    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    for (const fs::path& file : {t1, t2, t3, gone}) {
        ASSERT_NE(split_first_line(read_text(file)).first, split_first_line(before[file]).first) << file;
        ASSERT_EQ(split_first_line(read_text(file)).second, split_first_line(before[file]).second) << file;
    }

    // Codex goes on writing, and one conversation is deleted.
    const std::string later = R"({"type":"response_item","payload":{"text":"written after the sync"}})"
                              "\n";
    append_text(t1, later);
    append_text(t2, later + later);
    fs::remove(gone);

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id_of(synced)}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_EQ(restored.value()["restoredSessionFiles"], 4);
    EXPECT_EQ(read_text(t1), before[t1] + later);
    EXPECT_EQ(read_text(t2), before[t2] + later + later);
    EXPECT_EQ(read_text(t3), before[t3]);
    EXPECT_EQ(read_text(gone), before[gone]);
    EXPECT_EQ(::varnel::testing::permissions_of(t1),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (const auto& entry : fs::recursive_directory_iterator(home / "sessions")) {
        EXPECT_EQ(entry.path().string().find(".history-restore-tmp"), std::string::npos) << entry.path();
    }

    // Restored again, the same files: the first lines are already the backup's.
    const app::Reply again = call("restore_codex_history_backup", {{"backupId", backup_id_of(synced)}});
    ASSERT_TRUE(again.resolved()) << again.value().dump();
    EXPECT_EQ(read_text(t1), before[t1] + later);
    EXPECT_EQ(read_text(gone), before[gone]);
}

// A session file that is a link to a file outside the Codex home: the backup never copies what
// it names, and a restore leaves the link as it is, even from a backup that lists it.
TEST_F(HistoryCommandsTest, ALinkedSessionFileIsNeitherBackedUpNorReplaced) {
    const fs::path home = builder_.home();
    const std::string secret_text = "the user's secret notes 7f3a9c\n";
    const fs::path secret = root_ / "secret-notes.txt";
    write_text(secret, secret_text);
    const std::string relative = "sessions/2025/09/30/rollout-linked.jsonl";
    const fs::path link = home / relative;
    fs::create_symlink(secret, link);

    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home / "backups_state")) {
        if (!entry.is_regular_file()) continue;
        ++copies;
        EXPECT_EQ(read_text(entry.path()).find("secret notes 7f3a9c"), std::string::npos) << entry.path();
    }
    EXPECT_GT(copies, 0u);
    const fs::path backup = history_backups_root(home) / backup_id_of(synced);
    EXPECT_EQ(read_text(backup / "session-meta-backup.json").find("rollout-linked"), std::string::npos);

    // A backup that does list it, with a copy (as one made before links were left out).
    nlohmann::json manifest = nlohmann::json::parse(read_text(backup / "session-meta-backup.json"));
    manifest["entries"].push_back({{"id", ""},
                                   {"originalSessionMetaLines", 1},
                                   {"path", relative},
                                   {"provider", "openai"},
                                   {"sizeBytes", secret_text.size()}});
    write_text(backup / "session-meta-backup.json", manifest.dump(2));
    nlohmann::json metadata = nlohmann::json::parse(read_text(backup / "metadata.json"));
    metadata["sessionEntries"] = manifest["entries"].size();
    write_text(backup / "metadata.json", metadata.dump(2));
    write_text(backup / "session-files" / flattened_rollout_name(relative), "{\"type\":\"session_meta\"}\n");

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id_of(synced)}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    // The sync refused the session files over the link and changed none: none is put back.
    EXPECT_EQ(restored.value()["restoredSessionFiles"], 0);
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::read_symlink(link), secret);
    EXPECT_EQ(read_text(secret), secret_text);
}

// A backup's copy of a database is the program's own: a link put in its place is refused by name
// before anything of the Codex home is replaced.
TEST_F(HistoryCommandsTest, ADatabaseCopyThatIsALinkIsRefusedAndTheLiveDatabaseStays) {
    const fs::path home = builder_.home();
    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    const fs::path copy = history_backups_root(home) / backup_id_of(synced) / "db" / "state_5.sqlite";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(copy)));
    const fs::path elsewhere = root_ / "elsewhere.sqlite";
    fs::rename(copy, elsewhere);
    fs::create_symlink(elsewhere, copy);
    const std::string live_before = read_text(home / "state_5.sqlite");

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id_of(synced)}});
    ASSERT_FALSE(restored.resolved());
    EXPECT_NE(restored.value()["message"].get<std::string>().find("state_5.sqlite is a link, not a file"),
              std::string::npos)
        << restored.value().dump();
    EXPECT_EQ(read_text(home / "state_5.sqlite"), live_before);
    EXPECT_FALSE(
        fs::exists(fs::symlink_status(home / ("state_5.sqlite" + std::string(restore_staging_suffix)))));
}

// The engine runs on the blocking pool while the command task waits; a pool that is ending drops
// the job, and the command then fails instead of waiting for ever.
class CountingProgress final : public HistoryProgressSink {
public:
    void progress(const nlohmann::ordered_json&) override { ++payloads; }
    int payloads = 0;
};

TEST_F(HistoryCommandsTest, SyncRunsOnTheBlockingPoolAndFailsWhenThePoolHasEnded) {
    CountingProgress progress;
    std::thread::id engine_thread;
    std::size_t pool_threads = 0;
    const StageHook hook = [&](std::string_view) {
        engine_thread = std::this_thread::get_id();
        pool_threads = blocking_pool_.live_threads();
    };
    const HistoryContext context{operations_lock_, operations_, blocking_pool_, recovery_, {}};
    auto report = run_history_sync_operation(context, progress, builder_.home(), {}, hook);
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_NE(engine_thread, std::thread::id());
    EXPECT_NE(engine_thread, std::this_thread::get_id());
    EXPECT_EQ(pool_threads, 1u);
    EXPECT_EQ(progress.payloads, 2);

    blocking_pool_.join();
    auto dropped = run_history_sync_operation(context, progress, builder_.home(), {}, hook);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message, "task history-sync panicked");
    EXPECT_EQ(progress.payloads, 3);  // the start only
}

// SQLite opens what lies beside a database itself: a FIFO there once held the sync, and its lock,
// for ever. Now the sync ends with the error naming the file, leaves the node as it is, and the
// next sync is not refused for a lock still held.
TEST_F(HistoryCommandsTest, WhatLiesBesideADatabaseEndsTheSyncByNameAndFreesItsLock) {
    builder_.database("history.sqlite", {{"t3", "openai", 0}});
    struct Case {
        const char* name;
        bool link_to_device;
        const char* says;
    };
    for (Case c : {Case{"state_5.sqlite-journal", false, " is not a regular file"},
                   Case{"history.sqlite-journal", false, " is not a regular file"},
                   Case{"state_5.sqlite-wal", false, " is not a regular file"},
                   Case{"state_5.sqlite-shm", true, " is a link, not a file"}}) {
        SCOPED_TRACE(c.name);
        const fs::path beside = builder_.home() / c.name;
        if (c.link_to_device) {
            ASSERT_EQ(::mknod((root_ / "zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
            fs::create_symlink(root_ / "zero", beside);
        } else {
            ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
        }
        std::optional<app::Reply> refused = ::varnel::testing::answer_within(
            [&] { return call("sync_codex_history", nlohmann::json::object()); });
        ASSERT_TRUE(refused.has_value()) << "the sync did not answer";
        ASSERT_FALSE(refused->resolved());
        EXPECT_EQ(refused->value()["message"], util::shown_path(beside) + c.says);
        EXPECT_EQ(fs::symlink_status(beside).type(),
                  c.link_to_device ? fs::file_type::symlink : fs::file_type::fifo);
        // A preview writes nothing, so it goes on; its warning names the file all the same.
        std::optional<app::Reply> preview = ::varnel::testing::answer_within([&] {
            return call("sync_codex_history", {{"options", {{"dryRun", true}}}});
        });
        ASSERT_TRUE(preview.has_value()) << "the preview did not answer";
        ASSERT_TRUE(preview->resolved()) << preview->value().dump();
        EXPECT_NE(preview->value()["warnings"].dump().find(util::shown_path(beside) + c.says),
                  std::string::npos)
            << preview->value().dump();

        fs::remove(beside);
        fs::remove(root_ / "zero");
        std::optional<app::Reply> next = ::varnel::testing::answer_within(
            [&] { return call("sync_codex_history", nlohmann::json::object()); });
        ASSERT_TRUE(next.has_value()) << "the next sync did not answer";
        EXPECT_TRUE(next->resolved()) << next->value().dump();
    }
    EXPECT_EQ(thread_rows(builder_.home() / "state_5.sqlite").size(), 2u);
}

// A worker that ends without an answer (killed from outside, or gone before it wrote one): the
// answer says which work ended, and says of what is left only what is so of that work; an
// inspection leaves nothing for a later run.
TEST(HistoryWorkerEnding, WorkThatEndsWithoutAnAnswerIsNamedWithWhatIsLeftOfIt) {
    const std::string next_run = "The next sync or restore finishes or rolls back what it began.";
    const std::pair<const char*, std::string> cases[] = {
        {"sync", "The sync ended before it answered: its process ended. " + next_run},
        {"restore", "The restore ended before it answered: its process ended. " + next_run},
        {"recover",
         "The recovery of an interrupted run ended before it answered: its process ended. " + next_run},
        {"inspect", "The inspection ended before it answered: its process ended. Nothing was changed."},
        {"prune",
         "The removal of old backups ended before it answered: its process ended. A backup it had begun to "
         "remove is removed by the next sync or restore."},
        {"save-settings",
         "The saving of the settings ended before it answered: its process ended. The settings may not have "
         "been saved."},
    };
    HistoryWorker killed;
    // It takes its request, then is killed as a user's `kill -9` would end it.
    killed.command = {"/bin/sh", "-c", "cat >/dev/null; kill -KILL $$"};
    for (const auto& [work, said] : cases) {
        SCOPED_TRACE(work);
        const base::Result<nlohmann::ordered_json> ended =
            run_history_work(killed, HistoryRequest{work, "/nonexistent/.codex", nlohmann::json::object()});
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message, said);
    }
}

}  // namespace
}  // namespace varnel::codex_sync
