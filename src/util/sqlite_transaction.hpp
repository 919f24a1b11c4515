#pragma once

// One write transaction on one connection, all of it or none of it: a failure on any path between
// its start and its commit rolls it back.

#include <SQLiteCpp/Database.h>

namespace varnel::util {

class SqliteTransaction {
public:
    // BEGIN IMMEDIATE: waits the connection's busy time-out for other writers, then holds the write
    // lock until it ends. Throws SQLite::Exception when it cannot begin.
    explicit SqliteTransaction(SQLite::Database& database);
    // Rolls back what was not committed; a transaction SQLite already undid (a trigger's
    // RAISE(ROLLBACK)) is left as it is.
    ~SqliteTransaction();

    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // Throws SQLite::Exception when the commit fails; the destructor then rolls back.
    void commit();

    // Whether the transaction is still open on the connection: false once committed, or once SQLite
    // undid it on its own.
    bool is_open() const;

private:
    SQLite::Database& database_;
    bool committed_ = false;
};

}  // namespace varnel::util
