#include "clients/backup_copies.hpp"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/atomic_write.hpp"
#include "util/database.hpp"
#include "util/file_copy.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

namespace fs = std::filesystem;

// Writes the copy into the database at `file` through SQLite; false when SQLite cannot take
// either side as a database (a failed step is rolled back, so `file` is then as it was).
bool restore_through_sqlite(const fs::path& copy, const fs::path& file) {
    base::Result<SQLite::Database> from =
        util::open_database(copy, SQLite::OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (!from) return false;
    base::Result<SQLite::Database> to = util::open_database(file, SQLite::OPEN_READWRITE);
    if (!to) return false;
    try {
        SQLite::Backup backup(*to, *from);
        return backup.executeStep() == SQLITE_DONE;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool is_streamed_backup_copy(const fs::path& copy, const fs::path& target) {
    if (target.extension() == ".toml") return false;
    struct stat info {};
    return ::lstat(copy.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uintmax_t>(info.st_size) > util::max_client_file_bytes;
}

base::Status put_back_streamed(const fs::path& copy, const fs::path& target, std::optional<unsigned> mode,
                               bool database) {
    const std::optional<mode_t> final_mode =
        mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt;
    if (database) {
        base::Result<util::WriteTarget> resolved = util::resolve_write_target(target);
        if (!resolved) return resolved.error();
        struct stat existing {};
        if (resolved->exists && ::stat(resolved->file.c_str(), &existing) == 0) {
            // SQLite would wait on a FIFO or write into a device: only a regular file is opened.
            if (!S_ISREG(existing.st_mode)) return util::not_regular_file_error(target, existing.st_mode);
            if (restore_through_sqlite(copy, resolved->file)) {
                if (final_mode && ::chmod(resolved->file.c_str(), *final_mode) != 0)
                    return util::command_error_naming(std::error_code(errno, std::generic_category()),
                                                      target);
                return {};
            }
        }
    }
    return util::replace_with_copy(copy, target, final_mode, util::SourceLinks::refuse);
}

}  // namespace varnel::clients
