#include "util/sqlite_file_layer.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/place_report.hpp"
#include "util/file_io.hpp"

namespace varnel::util::sqlite_file_layer {
namespace {

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
using ReadCall = ssize_t (*)(int, void*, size_t);
using WriteCall = ssize_t (*)(int, const void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);

// SQLite keeps its file systems in its own registry: what the layer wraps is set once, in
// install(), before any connection can use it.
sqlite3_vfs* unix_files = nullptr;
OpenCall unix_open = nullptr;
CloseCall unix_close = nullptr;
ReadCall unix_read = nullptr;
WriteCall unix_write = nullptr;
PreadCall unix_pread = nullptr;
PreadCall unix_pread64 = nullptr;
PwriteCall unix_pwrite = nullptr;
PwriteCall unix_pwrite64 = nullptr;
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

// In a worker that says where it is (base::PlaceStep), the path of each descriptor SQLite opened,
// so that a read or write that waits names its file.
std::mutex opened_lock;
std::unordered_map<int, std::string> opened_paths;

void remember_opened(int fd, const char* path) {
    if (fd < 0 || !base::is_place_page_attached()) return;
    std::lock_guard guard(opened_lock);
    opened_paths[fd] = path;
}

void say_step(std::optional<base::PlaceStep>& said, const char* step, int fd) {
    if (!base::is_place_page_attached()) return;
    std::lock_guard guard(opened_lock);
    const auto found = opened_paths.find(fd);
    if (found != opened_paths.end()) said.emplace(step, found->second);
}

int checked_close(int fd) {
    if (base::is_place_page_attached()) {
        std::lock_guard guard(opened_lock);
        opened_paths.erase(fd);
    }
    return unix_close(fd);
}

ssize_t said_read(int fd, void* buffer, size_t size) {
    std::optional<base::PlaceStep> step;
    say_step(step, "read", fd);
    return unix_read(fd, buffer, size);
}

ssize_t said_write(int fd, const void* buffer, size_t size) {
    std::optional<base::PlaceStep> step;
    say_step(step, "write", fd);
    return unix_write(fd, buffer, size);
}

ssize_t said_pread(int fd, void* buffer, size_t size, off_t offset) {
    std::optional<base::PlaceStep> step;
    say_step(step, "read", fd);
    return unix_pread(fd, buffer, size, offset);
}

ssize_t said_pread64(int fd, void* buffer, size_t size, off_t offset) {
    std::optional<base::PlaceStep> step;
    say_step(step, "read", fd);
    return unix_pread64(fd, buffer, size, offset);
}

ssize_t said_pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    std::optional<base::PlaceStep> step;
    say_step(step, "write", fd);
    return unix_pwrite(fd, buffer, size, offset);
}

ssize_t said_pwrite64(int fd, const void* buffer, size_t size, off_t offset) {
    std::optional<base::PlaceStep> step;
    say_step(step, "write", fd);
    return unix_pwrite64(fd, buffer, size, offset);
}

// Every file SQLite opens, the `-shm` it opens itself included, comes through here: opened without
// blocking (a FIFO would wait for a writer), and given back only when it is a regular file.
int checked_open(const char* path, int flags, int mode) {
    if (is_device_sqlite_uses(path)) return unix_open(path, flags, mode);
    const base::PlaceStep step("open", path);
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
    remember_opened(fd, path);
    return fd;
}

bool is_database_itself(int flags) {
    return (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB)) != 0;
}

// The database is taken through links (SQLite has already followed them to name it); a journal,
// log or index beside it only as a regular file of its own.
int checked_xopen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    std::optional<base::PlaceStep> step;
    if (name != nullptr) step.emplace("open database", name);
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
    const base::PlaceStep step("remove", name);
    struct stat node {};
    if (::lstat(name, &node) == 0 && !S_ISREG(node.st_mode)) {
        refuse(name, node.st_mode);
        return SQLITE_IOERR_DELETE;
    }
    return unix_files->xDelete(unix_files, name, sync_folder);
}

// Puts `ours` in place of SQLite's system call `name`, keeping SQLite's in `unix_call`; a call
// SQLite was built without stays as it is.
template <class Call>
void replace_call(Call& unix_call, const char* name, Call ours) {
    sqlite3_syscall_ptr found = unix_files->xGetSystemCall(unix_files, name);
    if (found == nullptr) return;
    unix_call = reinterpret_cast<Call>(found);
    unix_files->xSetSystemCall(unix_files, name, reinterpret_cast<sqlite3_syscall_ptr>(ours));
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        unix_files = sqlite3_vfs_find("unix");
        unix_open = reinterpret_cast<OpenCall>(unix_files->xGetSystemCall(unix_files, "open"));
        unix_files->xSetSystemCall(unix_files, "open", reinterpret_cast<sqlite3_syscall_ptr>(checked_open));
        replace_call(unix_close, "close", checked_close);
        replace_call(unix_read, "read", said_read);
        replace_call(unix_write, "write", said_write);
        replace_call(unix_pread, "pread", said_pread);
        replace_call(unix_pread64, "pread64", said_pread64);
        replace_call(unix_pwrite, "pwrite", said_pwrite);
        replace_call(unix_pwrite64, "pwrite64", said_pwrite64);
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
