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

// The schema under which the staged copy is attached.
inline constexpr const char* attached_schema = "restore_source";

// The live database, with the staged copy attached.
struct AttachedDatabase {
    std::optional<SQLite::Database> database;
};

// Opens the live database (waiting a while on CC Switch's writes) and attaches the staged copy. A
// live file SQLite cannot read as a database sets `refusal` (refused, its warning naming the file)
// and changes nothing; a failure to open it or a copy that fails its check is an error.
base::Result<AttachedDatabase> attach_for_put_back(const std::filesystem::path& staged,
                                                   const std::filesystem::path& live,
                                                   DatabasePutBack& refusal);

// "providers", "providers.app_type": what the live database lacks of what putting the changes back
// needs (each table, its key columns, and every column of the copy's rows); empty when it has it all.
std::vector<std::string> missing_for(SQLite::Database& database, const std::vector<RowChange>& changes);

// The changes put back in one transaction, a savepoint per provider; `result` gets the count, the
// record of its own statements and a warning for each part left out.
base::Status put_back_in_groups(SQLite::Database& database, const std::filesystem::path& live,
                                const std::vector<RowChange>& changes, DatabasePutBack& result);

}  // namespace varnel::purify
