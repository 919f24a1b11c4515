/*
 * Reads whole files under a size limit, creates private folders, moves unexpected nodes out of the
 * way and words the errors for all of this. The reads meet in read_regular, which reports a
 * missing file, one that is too large or a refused link as an outcome rather than an error; the
 * wrappers above it then decide which of these is an error and which is nullopt. A record of the
 * program's own first passes set_aside_unless_file, so that its read finds either a regular file
 * or an empty place. Errors are built from errno, which has to be taken before another system call
 * overwrites it.
 */
#include "util/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/place_report.hpp"
#include "util/home_folder.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::util {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// Owns one descriptor, so that each early return of read_regular closes it. Copying is deleted
// because two owners would close the same number twice, and by the second time it may belong to
// another open file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // A failed open leaves -1 here, which must not be passed to close.
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `limit` bytes; sets `more` when the file holds at least one byte beyond.
std::error_code read_up_to(int fd, std::uintmax_t limit, std::string& out, bool& more) {
    more = false;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal can interrupt the read before any byte arrives; nothing is lost, so the
            // read is simply tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return {};
        // `out` never exceeds `limit` here, so the subtraction below cannot wrap. With a limit of
        // 100000 and two full reads of 65536, the second would make 131072, so only 34464 bytes of
        // it are kept and `more` is set. A file of exactly `limit` bytes passes this test and ends
        // at the next read, which returns 0.
        if (out.size() + static_cast<std::size_t>(got) > limit) {
            out.append(buffer, static_cast<std::size_t>(limit - out.size()));
            more = true;
            return {};
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// `what` begins with its space: the page knows each whole text after the path.
base::CommandError file_error(const std::filesystem::path& path, std::string_view what) {
    return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                   shown_path(path) + std::string(what));
}

// A larger unit is used only when it divides the limit exactly, so a message never shows a rounded
// limit: 16777216 gives "16 MiB", 65536 gives "64 KiB", and 1536 stays "1536 bytes".
std::string size_text(std::uintmax_t bytes) {
    constexpr std::uintmax_t kib = 1024;
    if (bytes >= kib * kib && bytes % (kib * kib) == 0) return std::to_string(bytes / (kib * kib)) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The ends that callers judge differently: read_optional_file turns `missing` into nullopt and
// `too_large` into an error, while read_file_limited does the reverse. `link` comes up only when
// links are not followed.
enum class ReadEnd { content, missing, too_large, link };

// `content` is filled only when `end` is ReadEnd::content; with the other ends it is empty, never
// a truncated text.
struct ReadOutcome {
    ReadEnd end = ReadEnd::content;
    std::string content;
};

// The one reader of every file the program reads whole: opened without blocking and through
// links, only a regular file is read, and never more than `max_bytes` of it, so a FIFO, a device
// or a file that keeps growing can neither hold a thread nor fill the memory. Without
// `follow_links`, a link at the path is not opened and ends the read as ReadEnd::link.
base::Result<ReadOutcome> read_regular(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                       bool follow_links = true) {
    const base::PlaceStep step("read", path);
    ReadOutcome outcome;
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. O_NOFOLLOW concerns only the last part of the
    // path; links among the folders above it are still followed.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    FileDescriptor fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        if (!follow_links && errno == ELOOP) {
            outcome.end = ReadEnd::link;
            return outcome;
        }
        // A folder on the way that is a file leaves no file at the path either.
        if (errno == ENOENT || errno == ENOTDIR) {
            outcome.end = ReadEnd::missing;
            return outcome;
        }
        // Saved before the stat below, which may change errno.
        const std::error_code error = last_error();
        // A socket cannot be opened at all (ENXIO): say what it is, as for a FIFO.
        struct stat node {};
        // The stat only serves a clearer message. If it fails too, or finds a regular file (one
        // without read permission, say), the error of the open is the one reported.
        if (::stat(path.c_str(), &node) == 0 && !S_ISREG(node.st_mode))
            return not_regular_file_error(path, node.st_mode);
        return command_error_naming(error, path);
    }
    struct stat info {};
    // The descriptor is examined, not the path: another file may be renamed to the path after the
    // open, and the check must hold for the file that is read.
    if (::fstat(fd.get(), &info) != 0) return command_error_naming(last_error(), path);
    if (!S_ISREG(info.st_mode)) return not_regular_file_error(path, info.st_mode);
    // A file already over the limit is turned away before any of it is read; this also bounds the
    // reserve below by `max_bytes`.
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        outcome.end = ReadEnd::too_large;
        return outcome;
    }
    outcome.content.reserve(static_cast<std::size_t>(info.st_size));
    bool more = false;
    // The size from fstat holds only for that moment. The file may grow while it is read, so the
    // limit is enforced again on the bytes that really arrive.
    if (std::error_code error = read_up_to(fd.get(), max_bytes, outcome.content, more))
        return command_error_naming(error, path);
    if (more) {
        outcome.end = ReadEnd::too_large;
        outcome.content.clear();
    }
    return outcome;
}

base::CommandError missing_error(const std::filesystem::path& path) {
    return command_error_naming(std::make_error_code(std::errc::no_such_file_or_directory), path);
}

}  // namespace

std::string shown_path(const std::filesystem::path& path) {
    const std::string text = utf8_lossy(path.native());
    const std::optional<std::string> shown_home = shown_home_folder();
    if (!shown_home) return text;
    const std::string& home = *shown_home;
    if (text == home) return "~";
    // The text is longer than `home` here, since the equal case has returned, so the index is in
    // range. The slash test keeps a sibling folder apart: with home "/home/ann", "/home/ann/x"
    // becomes "~/x" but "/home/annex" stays whole.
    if (text.starts_with(home) && text[home.size()] == '/') return "~" + text.substr(home.size());
    return text;
}

base::CommandError not_regular_file_error(const std::filesystem::path& path, mode_t mode) {
    if (S_ISDIR(mode)) return file_error(path, " is a folder, not a file");
    // A mode from a stat that follows links never matches this; read_own_copy passes S_IFLNK
    // itself to get this wording.
    if (S_ISLNK(mode)) return file_error(path, " is a link, not a file");
    return file_error(path, " is not a regular file");
}

base::CommandError not_folder_error(const std::filesystem::path& path, mode_t mode) {
    if (S_ISREG(mode)) return file_error(path, " is a file, not a folder");
    if (S_ISFIFO(mode)) return file_error(path, " is a FIFO, not a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return file_error(path, " is a device, not a folder");
    if (S_ISSOCK(mode)) return file_error(path, " is a socket, not a folder");
    return file_error(path, " is not a folder");
}

base::CommandError command_error_naming(const std::error_code& error, const std::filesystem::path& path) {
    return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                   error.message() + ": " + shown_path(path));
}

base::Status create_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return {};
    // An absolute `dir` skips the call to absolute(), so an error left by is_directory would
    // otherwise be taken for a failure of that call.
    error.clear();
    std::filesystem::path absolute = dir.is_absolute() ? dir : std::filesystem::absolute(dir, error);
    if (error) return command_error_naming(error, dir);
    absolute = absolute.lexically_normal();
    // A trailing slash survives normalization as an empty filename: "/a/b/" becomes "/a/b" here,
    // or the walk would list the same folder twice.
    if (absolute.filename().empty() && absolute.has_parent_path()) absolute = absolute.parent_path();

    // Walk down from the deepest existing folder, creating each missing one. A file on the way
    // (ENOTDIR) is found as the walk goes up, and named.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path at = absolute; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return not_folder_error(at, info.st_mode);
            break;
        }
        if (errno != ENOENT && errno != ENOTDIR) return command_error_naming(last_error(), at);
        missing.push_back(at);
        // The parent of the root is the root itself, so without this the walk would never end.
        if (at == at.parent_path()) break;
    }
    // The deepest folder was pushed first, so the list is taken backwards to make parents before
    // children: if only "/a" exists, "/a/b/c" is listed as "/a/b/c", "/a/b" and created the other
    // way round.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno != EEXIST) return command_error_naming(last_error(), *it);
            // Made by someone else in the meantime: use it only if it is a folder.
            struct stat info {};
            // This stat fails when the name is taken by a link to nothing: mkdir reports EEXIST,
            // yet there is no folder to use. A folder that is found keeps its mode, since the
            // chmod below is skipped.
            if (::stat(it->c_str(), &info) != 0) return command_error_naming(last_error(), *it);
            if (!S_ISDIR(info.st_mode)) return not_folder_error(*it, info.st_mode);
            continue;
        }
        // mkdir applies the umask; our folders are exactly 0700.
        if (::chmod(it->c_str(), 0700) != 0) return command_error_naming(last_error(), *it);
    }
    return {};
}

base::Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path,
                                                            std::uintmax_t max_bytes) {
    base::Result<ReadOutcome> read = read_regular(path, max_bytes);
    if (!read) return std::move(read).error();
    if (read->end == ReadEnd::missing) return std::optional<std::string>();
    if (read->end == ReadEnd::too_large) return file_error(path, " is larger than " + size_text(max_bytes));
    return std::optional<std::string>(std::move(read->content));
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    base::Result<std::optional<std::string>> content = read_optional_file(path, max_bytes);
    if (!content) return std::move(content).error();
    if (!*content) return missing_error(path);
    return std::move(**content);
}

base::Result<std::optional<std::string>> read_file_limited(const std::filesystem::path& path,
                                                           std::uintmax_t max_bytes) {
    base::Result<ReadOutcome> read = read_regular(path, max_bytes);
    if (!read) return std::move(read).error();
    if (read->end == ReadEnd::missing) return missing_error(path);
    if (read->end == ReadEnd::too_large) return std::optional<std::string>();
    return std::optional<std::string>(std::move(read->content));
}

base::Result<std::string> read_client_file(const std::filesystem::path& path) {
    return read_file(path, max_client_file_bytes);
}

base::Result<std::optional<std::string>> read_optional_client_file(const std::filesystem::path& path) {
    return read_optional_file(path, max_client_file_bytes);
}

// A stat that fails gives false as well, so a missing file, a link to nothing or a denied folder
// is left for the following read to report.
bool holds_other_than_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

base::Result<std::filesystem::path> set_file_aside(const std::filesystem::path& path, std::string_view why) {
    const std::string stem = path.string() + "." + std::string(why) + "-" + format_compact_utc(utc_now());
    // The node itself moves, never what a link names: nothing is opened or written through it.
    // An earlier one set aside in the same second is never replaced.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE makes the check for a taken name and the move one step, so no file can
        // appear between them and be overwritten. The names tried are the stem, then the stem with
        // "-2", "-3" and so on; an error other than EEXIST would not be cured by another name and
        // ends the loop.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0)
            return std::filesystem::path(aside);
        if (errno != EEXIST) break;
    }
    return command_error_naming(last_error(), path);
}

base::Status set_aside_unless_file(const std::filesystem::path& path) {
    if (!holds_other_than_file(path)) return {};
    base::Result<std::filesystem::path> aside = set_file_aside(path, "unreadable");
    if (!aside) return std::move(aside).error();
    std::fprintf(stderr, "%s is not a regular file; set aside as %s\n", shown_path(path).c_str(),
                 shown_path(*aside).c_str());
    return {};
}

base::Result<std::optional<std::string>> read_own_record(const std::filesystem::path& path,
                                                         std::uintmax_t max_bytes) {
    // This has to come before the read: once the node is moved the path is free, and the read
    // gives nullopt instead of an error.
    if (base::Status set_aside = set_aside_unless_file(path); !set_aside) return set_aside.error();
    return read_optional_file(path, max_bytes);
}

base::Result<std::optional<std::string>> read_own_copy(const std::filesystem::path& path,
                                                       std::uintmax_t max_bytes) {
    base::Result<ReadOutcome> read = read_regular(path, max_bytes, /*follow_links=*/false);
    if (!read) return std::move(read).error();
    switch (read->end) {
        case ReadEnd::missing:
            return std::optional<std::string>();
        case ReadEnd::too_large:
            return file_error(path, " is larger than " + size_text(max_bytes));
        case ReadEnd::link: {
            // A link that names nothing leaves no copy either.
            struct stat named {};
            // The read stopped at the link itself, so this stat follows it to learn whether its
            // end exists. A link whose end does exist is refused, even when that is a regular
            // file.
            if (::stat(path.c_str(), &named) != 0 && (errno == ENOENT || errno == ENOTDIR))
                return std::optional<std::string>();
            return not_regular_file_error(path, S_IFLNK);
        }
        case ReadEnd::content:
            break;
    }
    return std::optional<std::string>(std::move(read->content));
}

base::Result<bool> has_regular_client_file(const std::filesystem::path& path) {
    const base::PlaceStep step("look at", path);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return command_error_naming(last_error(), path);
    }
    // Something is there but cannot be used, which is an error rather than false, so that the
    // caller does not take the place for empty.
    if (!S_ISREG(info.st_mode)) return not_regular_file_error(path, info.st_mode);
    return true;
}

}  // namespace varnel::util
