#pragma once

#include <filesystem>

#include <SQLiteCpp/Database.h>

#include "app/errors.hpp"

namespace varnel::app {

inline constexpr const char* app_identifier = "cloud.tessaro.varnelai";
inline constexpr const char* local_database_name = "glenvar.sqlite3";

// $XDG_CONFIG_HOME (or ~/.config) joined with the application identifier; "." in place of the
// configuration folder when neither is known. Creates nothing.
std::filesystem::path app_data_dir();

// A new connection to the local database (WAL, 5 s busy time-out, the schema ensured). The
// application folder is created private (0700) and the database file is kept owner-only
// (0600); SQLite gives its -wal and -shm files the same mode. The caller closes the
// connection when its operation ends.
Result<SQLite::Database> open_local_store();

}  // namespace varnel::app
