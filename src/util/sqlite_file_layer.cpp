#include "util/sqlite_file_layer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "util/file_io.hpp"

namespace varnel::util::sqlite_file_layer {
namespace {

using OpenCall = int (*)(const char*, int, int);

// SQLite keeps its file systems in its own registry: what the layer wraps is set once, in
// install(), before any connection can use it.
sqlite3_vfs* unix_files = nullptr;
OpenCall unix_open = nullptr;
sqlite3_vfs checked_files{};

// SQLite tells a refused open only as "unable to open database file"; the file it was is kept here
// for the failure the caller makes of it on the same thread.
thread_local std::optional<std::string> refusal;

void refuse(const char* path, mode_t mode) {
    refusal = not_regular_file_error(path, mode).message;
}

// The devices SQLite itself opens by name: its source of randomness, and the placeholder it puts on
// a standard descriptor it would otherwise be given.
bool is_device_sqlite_uses(const char* path) {
    return std::strcmp(path, "/dev/urandom") == 0 || std::strcmp(path, "/dev/null") == 0;
}

// SQLite's folder open, to sync a folder after a file in it was created or removed.
bool is_folder_read(mode_t mode, int flags) {
    return S_ISDIR(mode) && (flags & O_ACCMODE) == O_RDONLY;
}

// Every file SQLite opens, the `-shm` it opens itself included, comes through here: opened without
// blocking (a FIFO would wait for a writer), and given back only when it is a regular file.
int checked_open(const char* path, int flags, int mode) {
    if (is_device_sqlite_uses(path)) return unix_open(path, flags, mode);
    const int fd = unix_open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    struct stat node {};
    if (fd < 0) {
        const int error = errno;
        if (::lstat(path, &node) == 0 && !S_ISREG(node.st_mode) && !is_folder_read(node.st_mode, flags))
            refuse(path, node.st_mode);
        errno = error;
        return fd;
    }
    if (::fstat(fd, &node) != 0 || !(S_ISREG(node.st_mode) || is_folder_read(node.st_mode, flags))) {
        const bool stated = node.st_mode != 0;
        ::close(fd);
        if (stated) refuse(path, node.st_mode);
        errno = ENXIO;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool is_database_itself(int flags) {
    return (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB)) != 0;
}

// The database is taken through links (SQLite has already followed them to name it); a journal,
// log or index beside it only as a regular file of its own.
int checked_xopen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    struct stat node {};
    const bool database = is_database_itself(flags);
    if (name != nullptr && (database ? ::stat(name, &node) : ::lstat(name, &node)) == 0 &&
        !S_ISREG(node.st_mode)) {
        refuse(name, node.st_mode);
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    return unix_files->xOpen(unix_files, name, file, flags, out_flags);
}

// A FIFO or a link where SQLite would remove its log is the user's, not SQLite's: it stays.
int checked_xdelete(sqlite3_vfs*, const char* name, int sync_folder) {
    struct stat node {};
    if (::lstat(name, &node) == 0 && !S_ISREG(node.st_mode)) {
        refuse(name, node.st_mode);
        return SQLITE_IOERR_DELETE;
    }
    return unix_files->xDelete(unix_files, name, sync_folder);
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        unix_files = sqlite3_vfs_find("unix");
        unix_open = reinterpret_cast<OpenCall>(unix_files->xGetSystemCall(unix_files, "open"));
        unix_files->xSetSystemCall(unix_files, "open", reinterpret_cast<sqlite3_syscall_ptr>(checked_open));
        checked_files = *unix_files;
        checked_files.pNext = nullptr;
        checked_files.zName = "varnel-checked-unix";
        checked_files.xOpen = checked_xopen;
        checked_files.xDelete = checked_xdelete;
        sqlite3_vfs_register(&checked_files, 1);
    });
}

std::optional<std::string> take_refusal() {
    return std::exchange(refusal, std::nullopt);
}

}  // namespace varnel::util::sqlite_file_layer
