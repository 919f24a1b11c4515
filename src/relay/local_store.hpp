#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "base/errors.hpp"

namespace varnel::relay {

inline constexpr const char* app_identifier = "cloud.tessaro.varnelai";
inline constexpr const char* local_database_name = "glenvar.sqlite3";

// $XDG_CONFIG_HOME (or ~/.config) joined with the application identifier; "." in place of the
// configuration folder when neither is known. Creates nothing.
std::filesystem::path app_data_dir();

// A new connection to the local database (WAL, 5 s busy time-out, the schema ensured). The
// application folder is created private (0700) and the database file is kept owner-only
// (0600); SQLite gives its -wal and -shm files the same mode. The caller closes the
// connection when its operation ends.
base::Result<SQLite::Database> open_local_store();

// One statement on a connection of its own, with the texts bound to ?1, ?2, ... in order.
// Failures: those of open_local_store(), then "toolOperationFailed" with the database's text.
base::Status execute_local_statement(const std::string& sql, const std::vector<std::string>& params);

// The same for a query: the first column of its first row as text, nullopt when it has no row.
base::Result<std::optional<std::string>> query_local_text(const std::string& sql,
                                                          const std::vector<std::string>& params);

}  // namespace varnel::relay
