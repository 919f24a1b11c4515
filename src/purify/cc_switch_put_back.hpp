#pragma once

// The put-back of recorded rows into CC Switch's live database, provider by provider (see
// put_back_cc_switch_rows).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.hpp"
#include "purify/cc_switch_rows.hpp"

namespace varnel::purify {

// The live database and the staged copy, each on a connection of its own. The copy is read before
// the live database's transaction begins and never attached to it: a transaction over two
// databases leaves SQLite's super-journal beside the live one.
struct PutBackDatabases {
    std::optional<SQLite::Database> live;
    std::optional<SQLite::Database> copy;
};

// The Claude Desktop provider other than `id` that CC Switch has made current; none when it has
// made none (or its providers have no such mark).
std::optional<std::string> other_current_provider(SQLite::Database& live, const std::string& id);

// Opens the live database (waiting a while on CC Switch's writes) and the staged copy. A live file
// SQLite cannot read as a database sets `refusal` (refused, its warning naming the file) and
// changes nothing; a failure to open either or a copy that fails its check is an error. The copy's
// provider names go to `refusal` (the put-back's result) either way.
base::Result<PutBackDatabases> open_for_put_back(const std::filesystem::path& staged,
                                                 const std::filesystem::path& live, DatabasePutBack& refusal);

// "providers", "providers.app_type": what the live database lacks of what putting the changes back
// needs (each table, its key columns, and every column of the copy's rows); empty when it has it all.
std::vector<std::string> missing_for(PutBackDatabases& databases, const std::vector<RowChange>& changes);

// The changes put back in one transaction of the live database, a savepoint per provider; `result`
// gets the count, the record of its own statements and a warning for each part left out. Each
// statement is checked for what it did: conflict resolution pinned to ABORT (a table's own REPLACE
// or IGNORE never removes or drops a row), one row changed and no other, the rows it meant there
// afterwards; any other outcome undoes that provider's part and names it. The record of its own
// statements is told to `ahead` before the transaction commits; a failure there commits nothing.
base::Status put_back_in_groups(PutBackDatabases& databases, const std::filesystem::path& live,
                                const std::vector<RowChange>& changes, DatabasePutBack& result,
                                const WriteAhead& ahead);

}  // namespace varnel::purify
