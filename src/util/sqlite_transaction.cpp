#include "util/sqlite_transaction.hpp"

#include <sqlite3.h>

#include <exception>

namespace varnel::util {

SqliteTransaction::SqliteTransaction(SQLite::Database& database) : database_(database) {
    database_.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    if (!is_open()) return;
    try {
        database_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // The connection is failing already; SQLite rolls back what it cannot commit when it closes.
    }
}

void SqliteTransaction::commit() {
    database_.exec("COMMIT");
    committed_ = true;
}

bool SqliteTransaction::is_open() const {
    return !committed_ && sqlite3_get_autocommit(database_.getHandle()) == 0;
}

}  // namespace varnel::util
