#include "util/sqlite_transaction.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "temp_folder.hpp"

namespace varnel::util {
namespace {

using testing::TempFolder;

class SqliteTransactionTest : public ::testing::Test {
protected:
    SqliteTransactionTest() : file_((folder_.path() / "rows.db").string()) {
        SQLite::Database setup(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        setup.exec("create table rows (name text)");
    }

    SQLite::Database connect() const { return SQLite::Database(file_, SQLite::OPEN_READWRITE); }

    int count() const {
        SQLite::Database reader(file_, SQLite::OPEN_READONLY);
        return reader.execAndGet("select count(*) from rows").getInt();
    }

    // Whether another connection can take the write lock now.
    bool others_may_write() const {
        SQLite::Database other(file_, SQLite::OPEN_READWRITE);
        try {
            other.exec("begin immediate");
            other.exec("rollback");
            return true;
        } catch (const SQLite::Exception&) {
            return false;
        }
    }

    TempFolder folder_;
    std::string file_;
};

// Each way a transaction ends: what of its writes stays, and whether the write lock is free after.
TEST_F(SqliteTransactionTest, KeepsItsWritesOnlyWhenCommitted) {
    struct Case {
        const char* name;
        bool commit;
        bool fail_midway;
        int rows_after;
    };
    const Case cases[] = {
        {"committed", true, false, 1},
        {"left without a commit", false, false, 0},
        {"a failure between its writes", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect().exec("delete from rows");
        SQLite::Database database = connect();
        try {
            SqliteTransaction transaction(database);
            database.exec("insert into rows values ('a')");
            if (c.fail_midway) throw std::runtime_error("midway");
            if (c.commit) transaction.commit();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(count(), c.rows_after);
        EXPECT_TRUE(others_may_write());
    }
}

// It holds the write lock from its start, before its first write: nobody writes between its reads
// and its writes.
TEST_F(SqliteTransactionTest, HoldsTheWriteLockFromItsStart) {
    SQLite::Database database = connect();
    SqliteTransaction transaction(database);
    EXPECT_TRUE(transaction.is_open());
    EXPECT_FALSE(others_may_write());
    transaction.commit();
    EXPECT_FALSE(transaction.is_open());
    EXPECT_TRUE(others_may_write());
}

// A trigger's RAISE(ROLLBACK) undoes the transaction under it: the guard then leaves the connection
// as SQLite left it, usable for the next one.
TEST_F(SqliteTransactionTest, ATransactionSQLiteUndidIsLeftAlone) {
    SQLite::Database database = connect();
    database.exec(
        "create trigger no_b before insert on rows when new.name = 'b' begin select raise(rollback, 'no'); "
        "end");
    {
        SqliteTransaction transaction(database);
        database.exec("insert into rows values ('a')");
        EXPECT_THROW(database.exec("insert into rows values ('b')"), SQLite::Exception);
        EXPECT_FALSE(transaction.is_open());
    }
    EXPECT_EQ(count(), 0);
    SqliteTransaction next(database);
    database.exec("insert into rows values ('c')");
    next.commit();
    EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace varnel::util
