// The settings the turn index committer gives its connection to Codex's database: a commit skips
// its disk flush only where the write-ahead log keeps a killed process from losing a commit.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

#include "codex_sync/thread_index_committer.hpp"
#include "support/temp_home.hpp"

namespace varnel::codex_sync {
namespace {

TEST(CommitterConnection, OnlyAWriteAheadLogDatabaseCommitsWithoutAFlush) {
    struct Case {
        const char* journal_mode;
        int synchronous;  // 1 NORMAL, 2 FULL
    };
    // The journal mode a database keeps for every connection: a rollback journal deleted after each
    // commit (SQLite's own) or the write-ahead log.
    for (const Case c : {Case{"delete", 2}, Case{"wal", 1}}) {
        SCOPED_TRACE(c.journal_mode);
        varnel::testing::TempHome home;
        const std::string path = (home.root() / "state_5.sqlite").string();
        {
            SQLite::Database codex(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            codex.exec(std::string("PRAGMA journal_mode = ") + c.journal_mode);
            codex.exec("CREATE TABLE threads (id TEXT PRIMARY KEY)");
        }
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("PRAGMA synchronous = FULL");
        tune_committer_connection(db);
        EXPECT_EQ(db.execAndGet("PRAGMA synchronous").getInt(), c.synchronous);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), c.journal_mode) << "the mode is Codex's";
    }
}

}  // namespace
}  // namespace varnel::codex_sync
