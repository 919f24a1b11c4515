#include "util/database.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "util/file_io.hpp"
#include "util/sqlite_file_layer.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;

// A "file:" URI for the path, with the characters a URI gives meaning to escaped.
std::string file_uri(const fs::path& path, std::string_view query) {
    std::string uri = "file:";
    for (char c : path.string()) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + std::string(query);
}

// Where SQLite puts the sidecar files: beside the file the database's links end at.
fs::path database_file_as_sqlite_names_it(const fs::path& file) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(file, error);
    return error ? file : resolved;
}

}  // namespace

void install_sqlite_file_layer() {
    sqlite_file_layer::install();
}

base::Status check_database_sidecars(const fs::path& file) {
    const fs::path database = database_file_as_sqlite_names_it(file);
    for (std::string_view ending : database_sidecar_endings) {
        fs::path sidecar = database;
        sidecar += std::string(ending);
        struct stat node {};
        if (::lstat(sidecar.c_str(), &node) == 0 && !S_ISREG(node.st_mode))
            return not_regular_file_error(sidecar, node.st_mode);
    }
    return {};
}

base::Result<SQLite::Database> open_database(const fs::path& file, int flags, int busy_timeout_ms,
                                             std::string_view uri_query) {
    install_sqlite_file_layer();
    // A refusal left from an earlier failure on this thread is not this open's.
    (void)sqlite_file_layer::take_refusal();
    struct stat node {};
    if (::stat(file.c_str(), &node) == 0 && !S_ISREG(node.st_mode))
        return not_regular_file_error(file, node.st_mode);
    if (base::Status sidecars = check_database_sidecars(file); !sidecars) return sidecars.error();
    const bool as_uri = !uri_query.empty();
    try {
        return SQLite::Database(as_uri ? file_uri(file, uri_query) : file.string(),
                                as_uri ? flags | SQLite::OPEN_URI : flags, busy_timeout_ms);
    } catch (const std::exception& error) {
        if (std::optional<std::string> refused = sqlite_file_layer::take_refusal())
            return base::tool_failure(std::move(*refused));
        return base::tool_failure(std::string(error.what()) + ": " + shown_path(file));
    }
}

base::CommandError command_error_from_sqlite(const std::exception& error) {
    return command_error_from_sqlite(error, fs::path());
}

base::CommandError command_error_from_sqlite(const std::exception& error, const fs::path& file) {
    if (dynamic_cast<const SQLite::Exception*>(&error) == nullptr) return base::tool_failure(error.what());
    if (std::optional<std::string> refused = sqlite_file_layer::take_refusal())
        return base::tool_failure(std::move(*refused));
    if (file.empty()) return base::tool_failure(error.what());
    return base::tool_failure(shown_path(file) + ": " + error.what());
}

bool is_unreadable_database_error(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool has_log_beside(const fs::path& file) {
    const fs::path database = database_file_as_sqlite_names_it(file);
    struct stat node {};
    return ::stat((database.string() + "-wal").c_str(), &node) == 0 ||
           ::stat((database.string() + "-shm").c_str(), &node) == 0;
}

void keep_log_after_close(SQLite::Database& database) {
    int keep = 1;
    sqlite3_file_control(database.getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

base::Result<SQLite::Database> open_database_to_read(const fs::path& file, int busy_timeout_ms) {
    if (has_log_beside(file)) return open_database(file, SQLite::OPEN_READONLY, busy_timeout_ms);
    base::Result<SQLite::Database> opened = open_database(file, SQLite::OPEN_READWRITE, busy_timeout_ms);
    if (!opened) return opened;
    try {
        opened->exec("PRAGMA query_only = 1");
    } catch (const SQLite::Exception& error) {
        return command_error_from_sqlite(error, file);
    }
    return opened;
}

void remove_database_copy(const fs::path& copy) {
    std::error_code ignored;
    fs::remove(copy, ignored);
    for (std::string_view ending : database_sidecar_endings) {
        fs::path sidecar = copy;
        sidecar += std::string(ending);
        fs::remove(sidecar, ignored);
    }
}

}  // namespace varnel::util
