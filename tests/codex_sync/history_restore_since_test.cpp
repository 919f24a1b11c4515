// A history restore through the commands after Codex went on working: it undoes what the sync
// changed (each conversation's provider and user-event mark, each session file's first line) and
// nothing that Codex did since, in the database Codex has open and in the files it moved.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/sync_operation.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using ::varnel::testing::inode_of;

void append_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

const std::string later = R"({"type":"response_item","payload":{"text":"written after the sync"}})"
                          "\n";

const char* const t1 = "sessions/2025/09/30/rollout-t1.jsonl";
const char* const t2 = "sessions/2025/09/30/rollout-t2.jsonl";
const char* const t2_archived = "archived_sessions/rollout-t2.jsonl";
const char* const t3 = "sessions/2025/09/30/rollout-t3.jsonl";
const char* const t4 = "sessions/2025/09/30/rollout-t4.jsonl";
const char* const t5_archived = "archived_sessions/rollout-t5.jsonl";
const char* const t5 = "sessions/2025/09/30/rollout-t5.jsonl";

// What Codex does to its database after the sync: a conversation started, one renamed, one
// archived, one unarchived.
void codex_changes_rows(const fs::path& database) {
    SQLite::Database codex(database.string(), SQLite::OPEN_READWRITE);
    codex.exec(
        "INSERT INTO threads (id, rollout_path, model_provider, title, has_user_event, archived) VALUES "
        "('t6', 'sessions/2025/10/01/rollout-t6.jsonl', 'morvale', 'Started since', 1, 0)");
    codex.exec("UPDATE threads SET title = 'Renamed since', updated_at = 1727700000 WHERE id = 't1'");
    codex.exec("UPDATE threads SET archived = 1, rollout_path = '" + std::string(t2_archived) +
               "' WHERE id = 't2'");
    codex.exec("UPDATE threads SET archived = 0, rollout_path = '" + std::string(t5) + "' WHERE id = 't5'");
}

class HistoryRestoreSinceTest : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite",
                          {{"t1", "openai", 0},
                           {"t2", "openai", 1},
                           {"t3", std::nullopt, std::nullopt},
                           {"t4", "azure", 0},
                           {"t5", "openai", 0}},
                          /*wal=*/true);
        SQLite::Database(state().string(), SQLite::OPEN_READWRITE)
            .exec("ALTER TABLE threads ADD COLUMN archived INTEGER NOT NULL DEFAULT 0");
        SQLite::Database(state().string(), SQLite::OPEN_READWRITE)
            .exec("UPDATE threads SET archived = 1, rollout_path = '" + std::string(t5_archived) +
                  "' WHERE id = 't5'");
        // A database the sync finds nothing to change in: the restore does not count it.
        builder_.database("history.sqlite", {{"t1", "morvale", 1}});
        for (const char* file : {t1, t2, t3, t4, t5_archived})
            before_[file] = read_text(builder_.rollout(file, "openai"));
    }

    fs::path state() const { return home() / "state_5.sqlite"; }

    // Synchronizes, checks the providers changed, and answers the id of the sync's backup.
    std::string sync() {
        const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
        EXPECT_TRUE(synced.resolved()) << synced.value().dump();
        SQLite::Database db(state().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM threads WHERE model_provider = 'morvale'").getInt(), 5);
        return fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
    }

    app::Reply restore(const std::string& backup_id) {
        return call("restore_codex_history_backup", {{"backupId", backup_id}});
    }

    std::map<std::string, std::string> before_;
};

TEST_F(HistoryRestoreSinceTest, ARestoreUndoesTheSyncAndKeepsWhatCodexDidSince) {
    // The rows expected after the restore: the history from before the sync with Codex's later
    // changes made to it.
    const fs::path expected = root_ / "expected.sqlite";
    fs::copy_file(state(), expected);
    codex_changes_rows(expected);
    const std::string backup = sync();

    codex_changes_rows(state());
    // Codex moves the files of the conversations it archives or unarchives and goes on writing
    // them; a conversation's file is deleted; another is written on.
    fs::create_directories(home() / "archived_sessions");
    fs::rename(home() / t2, home() / t2_archived);
    append_text(home() / t2_archived, later);
    fs::rename(home() / t5_archived, home() / t5);
    append_text(home() / t5, later + later);
    fs::remove(home() / t3);
    append_text(home() / t4, later);

    const app::Reply restored = restore(backup);
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_EQ(restored.value()["restoredDatabases"], 1);
    EXPECT_EQ(restored.value()["restoredSessionFiles"], 5);
    EXPECT_EQ(restored.value()["restoredDeletedSessionFiles"], 1);
    EXPECT_EQ(thread_rows(state()), thread_rows(expected));

    EXPECT_EQ(read_text(home() / t1), before_[t1]);
    EXPECT_EQ(read_text(home() / t2_archived), before_[t2] + later);
    EXPECT_EQ(read_text(home() / t5), before_[t5_archived] + later + later);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / t2))) << "nothing is re-created at the old place";
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / t5_archived)));
    EXPECT_EQ(read_text(home() / t3), before_[t3]);
    EXPECT_EQ(read_text(home() / t4), before_[t4] + later);

    // Restored again: nothing left to change, and nothing counted as deleted.
    const app::Reply again = restore(backup);
    ASSERT_TRUE(again.resolved()) << again.value().dump();
    EXPECT_EQ(again.value()["restoredDatabases"], 0);
    EXPECT_EQ(again.value()["restoredDeletedSessionFiles"], 0);
    EXPECT_EQ(thread_rows(state()), thread_rows(expected));
    EXPECT_EQ(read_text(home() / t2_archived), before_[t2] + later);
    EXPECT_FALSE(fs::exists(fs::symlink_status(home() / t2)));
}

// Codex keeps its database open while it runs, or leaves its log beside it when it ends
// abruptly: the restore changes the rows through SQLite, so the file, a link to it, its log and
// the log's index stay where they are, and what Codex writes afterwards lands in the same file.
TEST_F(HistoryRestoreSinceTest, TheLiveDatabaseItsLinkItsLogAndItsIndexStayInPlace) {
    const fs::path elsewhere = root_ / "elsewhere/state_5.sqlite";
    fs::create_directories(elsewhere.parent_path());
    fs::rename(state(), elsewhere);
    fs::create_symlink(elsewhere, state());
    const std::string backup = sync();

    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held open by Codex" : "its log left beside it");
        std::optional<SQLite::Database> codex;
        codex.emplace(state().string(), SQLite::OPEN_READWRITE);
        codex->exec("UPDATE threads SET model_provider = 'morvale'");
        if (!held) {
            int keep = 1;
            sqlite3_file_control(codex->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
            codex.reset();
        }
        const fs::path log = elsewhere.string() + "-wal";
        const fs::path index = elsewhere.string() + "-shm";
        ASSERT_TRUE(fs::exists(log));
        ASSERT_TRUE(fs::exists(index));
        const ino_t file_node = inode_of(elsewhere);
        const ino_t log_node = inode_of(log);
        const ino_t index_node = inode_of(index);

        const app::Reply restored = restore(backup);
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(restored.value()["restoredDatabases"], 1);
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(state())));
        EXPECT_EQ(fs::read_symlink(state()), elsewhere);
        EXPECT_EQ(inode_of(elsewhere), file_node);
        EXPECT_EQ(inode_of(log), log_node);
        EXPECT_EQ(inode_of(index), index_node);
        // Nothing of the database's was put beside the link either.
        for (const auto& entry : fs::directory_iterator(home())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("state_5.sqlite", 0) == 0) {
                EXPECT_EQ(name, "state_5.sqlite");
            }
        }

        if (!codex) codex.emplace(state().string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(codex->execAndGet("SELECT model_provider FROM threads WHERE id = 't1'").getString(),
                  "openai");
        codex->exec(std::string("INSERT INTO threads (id, model_provider) VALUES ('after-") +
                    (held ? "held" : "left") + "', 'openai')");
        codex.reset();
        SQLite::Database reader(state().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(reader
                      .execAndGet(std::string("SELECT count(*) FROM threads WHERE id = 'after-") +
                                  (held ? "held" : "left") + "'")
                      .getInt(),
                  1);
    }
}

// Only a database that is gone, or that SQLite cannot read as a Codex history database, is
// replaced by the backup's copy; one reached through a link is refused and the link stays.
TEST_F(HistoryRestoreSinceTest, ADatabaseGoneOrUnreadableGetsTheBackupsCopyUnlessItIsALink) {
    const std::vector<std::string> before = thread_rows(state());
    const std::string backup = sync();
    const fs::path garbage = root_ / "garbage.sqlite";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool replaced;
    };
    const Case cases[] = {
        {"gone", [&] { fs::remove(state()); }, true},
        {"not a database", [&] { write_text(state(), "not a database\n"); }, true},
        {"a database without conversations",
         [&] {
             fs::remove(state());
             SQLite::Database(state().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                 .exec("CREATE TABLE notes (text TEXT)");
         },
         true},
        {"a link to what is not a database",
         [&] {
             fs::remove(state());
             write_text(garbage, "not a database\n");
             fs::create_symlink(garbage, state());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state());
        c.make();
        const app::Reply restored = restore(backup);
        if (c.replaced) {
            ASSERT_TRUE(restored.resolved()) << restored.value().dump();
            EXPECT_EQ(restored.value()["restoredDatabases"], 1);
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(state())));
            EXPECT_EQ(thread_rows(state()), before);
            continue;
        }
        ASSERT_FALSE(restored.resolved());
        EXPECT_EQ(restored.value()["message"], "Not a Codex history database: " + state().string());
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(state())));
        EXPECT_EQ(read_text(garbage), "not a database\n");
        for (const auto& entry : fs::directory_iterator(home()))
            EXPECT_EQ(entry.path().filename().string().find(".history-restore-tmp"), std::string::npos)
                << entry.path();
    }
}

// Codex's delete removes a conversation's file and its row: the restore leaves it deleted, and
// counts it apart. A file gone while its row stays comes back whole.
TEST_F(HistoryRestoreSinceTest, AConversationDeletedInCodexStaysDeletedWhileALostFileComesBack) {
    // Codex names a conversation's file by its full path and writes the conversation's id in its
    // first line; either tells which row is the file's.
    const std::string t2_id = thread_id_for("rollout-t2");
    const std::string deleted_rows = "DELETE FROM threads WHERE id IN ('" + t2_id + "', 't4')";
    SQLite::Database(state().string(), SQLite::OPEN_READWRITE)
        .exec("UPDATE threads SET rollout_path = '" + (home() / t4).string() +
              "' WHERE id = 't4'; UPDATE threads SET rollout_path = NULL, id = '" + t2_id +
              "' WHERE id = 't2'");
    write_text(home() / t2, session_meta_line(t2_id, "openai") + "\n" + later);
    const fs::path expected = root_ / "expected.sqlite";
    fs::copy_file(state(), expected);
    SQLite::Database(expected.string(), SQLite::OPEN_READWRITE).exec(deleted_rows);
    const std::string backup = sync();

    // Deleted in Codex: t2 (known by the id in its first line) and t4 (by its path). Lost: t3.
    for (const char* file : {t2, t3, t4}) fs::remove(home() / file);
    SQLite::Database(state().string(), SQLite::OPEN_READWRITE).exec(deleted_rows);

    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "restored again" : "restored");
        const app::Reply restored = restore(backup);
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(restored.value()["restoredDeletedSessionFiles"], again ? 0 : 1);
        EXPECT_EQ(restored.value()["keptDeletedConversations"], 2);
        EXPECT_FALSE(fs::exists(fs::symlink_status(home() / t2)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home() / t4)));
        EXPECT_EQ(read_text(home() / t3), before_[t3]);
        EXPECT_EQ(read_text(home() / t1), before_[t1]);
        EXPECT_EQ(thread_rows(state()), thread_rows(expected));

        // The new count follows the one of the files put back.
        std::vector<std::string> keys;
        for (const auto& [key, value] : restored.value().items()) keys.push_back(key);
        const auto put_back = std::find(keys.begin(), keys.end(), "restoredDeletedSessionFiles");
        ASSERT_LT(put_back + 1, keys.end());
        EXPECT_EQ(*(put_back + 1), "keptDeletedConversations");
    }
}

// Without a live database to tell a deleted conversation from a lost file, every file gone since
// comes back with the backup's database, as its row does.
TEST_F(HistoryRestoreSinceTest, WithoutALiveDatabaseEveryFileGoneSinceComesBack) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"gone", [&] { fs::remove(state()); }},
        {"not a database", [&] { write_text(state(), "not a database\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backup = sync();
        fs::remove(home() / t4);
        SQLite::Database(state().string(), SQLite::OPEN_READWRITE)
            .exec("DELETE FROM threads WHERE id = 't4'");
        for (const char* ending : {"-wal", "-shm"}) fs::remove(state().string() + ending);
        c.make();

        const app::Reply restored = restore(backup);
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_EQ(restored.value()["restoredDeletedSessionFiles"], 1);
        EXPECT_EQ(restored.value()["keptDeletedConversations"], 0);
        EXPECT_EQ(read_text(home() / t4), before_[t4]);
        SQLite::Database db(state().string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("SELECT count(*) FROM threads WHERE id = 't4'").getInt(), 1);
    }
}

// A database Codex keeps busy fails the restore naming it, as any other file's failure does.
TEST_F(HistoryRestoreSinceTest, ADatabaseCodexKeepsLockedIsNamed) {
    const std::string backup = sync();
    SQLite::Database codex(state().string(), SQLite::OPEN_READWRITE);
    codex.exec("BEGIN IMMEDIATE");
    const app::Reply restored = restore(backup);
    codex.exec("ROLLBACK");
    ASSERT_FALSE(restored.resolved());
    EXPECT_EQ(restored.value()["message"], "~/.codex/state_5.sqlite: database is locked");
}

}  // namespace
}  // namespace varnel::codex_sync
