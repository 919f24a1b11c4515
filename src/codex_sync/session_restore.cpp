#include "codex_sync/session_restore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "codex_sync/database_restore.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/restore_index_shift.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// A session file that Codex keeps replacing or cutting under the restore is read this many times.
constexpr int restore_attempts = 5;
constexpr std::size_t chunk_bytes = 64 * 1024;
constexpr std::size_t first_read_bytes = 4096;

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

constexpr int reading_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// Never through a link at the path itself, never blocking on a FIFO; the caller reads only what
// fstat shows to be a regular file.
int open_for_reading(const fs::path& path) {
    return ::open(path.c_str(), reading_flags);
}

int open_for_reading(const SessionFilePlace& place) {
    return ::openat(place.folder, place.name.c_str(), reading_flags);
}

// The node at the place itself, a link not followed.
int look_at(const SessionFilePlace& place, struct stat& node) {
    return ::fstatat(place.folder, place.name.c_str(), &node, AT_SYMLINK_NOFOLLOW);
}

void remove_at(const SessionFilePlace& place, const std::string& name) {
    ::unlinkat(place.folder, name.c_str(), 0);
}

bool same_node(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Bytes `from` to `to` of `in` appended to `out`; a file that ends sooner gives what it holds.
// The failing side's error, `reading` telling which.
std::error_code copy_range(int in, off_t from, off_t to, int out, bool& reading) {
    // The kernel copies what it can without the bytes passing through here; what it cannot copy
    // (another file system, an appending descriptor) and the failure that stopped it go below.
    while (from < to) {
        loff_t at = from;
        const ssize_t copied =
            ::copy_file_range(in, &at, out, nullptr, static_cast<std::size_t>(to - from), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) break;
        from += copied;
    }
    std::array<char, chunk_bytes> buffer;
    while (from < to) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(to - from, buffer.size()));
        const ssize_t got = ::pread(in, buffer.data(), wanted, from);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reading = true;
            return last_error();
        }
        if (got == 0) return {};
        if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            reading = false;
            return last_error();
        }
        from += got;
    }
    return {};
}

// Whether the first `length` bytes of two files are the same.
bool same_start(int a, int b, off_t length) {
    // Not cleared: only what pread fills is looked at.
    std::array<char, chunk_bytes> left;
    std::array<char, chunk_bytes> right;
    for (off_t at = 0; at < length;) {
        const auto wanted = static_cast<std::size_t>(std::min<off_t>(length - at, chunk_bytes));
        if (::pread(a, left.data(), wanted, at) != static_cast<ssize_t>(wanted) ||
            ::pread(b, right.data(), wanted, at) != static_cast<ssize_t>(wanted) ||
            std::string_view(left.data(), wanted) != std::string_view(right.data(), wanted)) {
            return false;
        }
        at += static_cast<off_t>(wanted);
    }
    return true;
}

base::Result<FirstLine> first_line(int fd, off_t size, const fs::path& shown) {
    std::array<char, chunk_bytes> buffer;
    for (off_t at = 0; at < size;) {
        // A first line is mostly far shorter than a chunk: the first read takes a page.
        const std::size_t wanted = at == 0 ? first_read_bytes : buffer.size();
        const ssize_t got = ::pread(fd, buffer.data(), wanted, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return util::command_error_naming(last_error(), shown);
        if (got == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (const std::size_t found = chunk.find('\n'); found != std::string_view::npos)
            return FirstLine{at + static_cast<off_t>(found) + 1, true};
        at += got;
    }
    return FirstLine{size, false};
}

base::CommandError link_refusal(const fs::path& copy) {
    return base::tool_failure(util::shown_path(copy) + " is a link, not a file");
}

base::Result<OpenCopy> open_copy(const fs::path& path) {
    OpenCopy copy{util::OpenFile(open_for_reading(path)), 0, {}};
    if (copy.fd.get() < 0) {
        if (errno == ELOOP) return link_refusal(path);
        return util::command_error_naming(last_error(), path);
    }
    struct stat info {};
    if (::fstat(copy.fd.get(), &info) != 0) return util::command_error_naming(last_error(), path);
    if (!S_ISREG(info.st_mode)) return util::not_regular_file_error(path, info.st_mode);
    copy.size = info.st_size;
    auto head = first_line(copy.fd.get(), copy.size, path);
    if (!head) return head.error();
    copy.head = *head;
    return copy;
}

std::string sibling_name(const SessionFilePlace& target) {
    return target.name + restore_staging_suffix;
}

// The sibling a file is written to before it is renamed into place, made new in the file's folder;
// none is left when this fails.
base::Result<util::OpenFile> open_sibling(const SessionFilePlace& target, mode_t mode) {
    const std::string sibling = sibling_name(target);
    const auto create = [&] {
        return ::openat(target.folder, sibling.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    };
    int created = create();
    // One left by a run that was killed: mostly there is none, and no removal is spent on it.
    if (created < 0 && errno == EEXIST) {
        remove_at(target, sibling);
        created = create();
    }
    util::OpenFile out(created);
    if (out.get() < 0)
        return util::command_error_naming(last_error(), target.path.string() + restore_staging_suffix);
    // fchmod, not the open mode: the umask must not change the mode the file keeps.
    if (::fchmod(out.get(), mode) != 0) {
        const std::error_code error = last_error();
        remove_at(target, sibling);
        return util::command_error_naming(error, target.path);
    }
    return out;
}

enum class Attempt { done, unchanged, again };

// Lines a sync writes back otherwise: a "\r" in them, or no final line break.
bool rewritten_differently(int fd, off_t from, off_t to) {
    const RestShape shape = rest_shape(fd, from, to);
    return shape.carriage_return || !shape.ends_broken;
}

// The session file is gone: the copy comes back whole, unless something took its place meanwhile.
base::Result<Attempt> put_back_whole(const OpenCopy& copy, const fs::path& copy_path,
                                     const SessionFilePlace& target, ThreadHistoryIndex* index,
                                     std::string_view synced_provider, const StageHook& hook) {
    const std::string sibling = sibling_name(target);
    auto opened = open_sibling(target, 0600);
    if (!opened) return opened.error();
    util::OpenFile out = std::move(*opened);
    auto fail = [&](std::error_code error, const fs::path& named) -> base::CommandError {
        remove_at(target, sibling);
        return util::command_error_naming(error, named);
    };
    bool reading = false;
    if (std::error_code error = copy_range(copy.fd.get(), 0, copy.size, out.get(), reading))
        return fail(error, reading ? copy_path : target.path);
    if (::fsync(out.get()) != 0) return fail(last_error(), target.path);
    auto indexed = prepare_whole_index_shift(index, copy, target.path, synced_provider);
    if (!indexed) {
        remove_at(target, sibling);
        return indexed.error();
    }
    const auto renamed = [&]() -> base::Result<Attempt> {
        if (*indexed) {
            if (auto shifted = index->shift(**indexed, hook); !shifted) return shifted.error();
        }
        return Attempt::done;
    };
    const auto not_renamed = [&]() {
        if (*indexed) index->cancel(**indexed);
    };

    if (hook) hook("restore-session-file");
    const char* name = target.name.c_str();
    if (::renameat2(target.folder, sibling.c_str(), target.folder, name, RENAME_NOREPLACE) == 0)
        return renamed();
    if (errno == EEXIST) {
        remove_at(target, sibling);
        not_renamed();
        return Attempt::again;
    }
    if (errno == EINVAL) {
        // A file system without the no-replace rename: a look just before must do.
        struct stat now {};
        if (look_at(target, now) == 0) {
            remove_at(target, sibling);
            not_renamed();
            return Attempt::again;
        }
        if (::renameat(target.folder, sibling.c_str(), target.folder, name) == 0) return renamed();
    }
    const std::error_code error = last_error();
    not_renamed();
    return fail(error, target.path);
}

// Mostly the copy's first line and the live file's later lines. A sync writes a file's later
// lines back with "\n" endings and a final line break; when the live file's later lines begin
// with the copy's as the sync wrote them, the copy's are put back as they were, and only what was
// written after them is kept from the live file.
base::Result<RestPlan> plan_rest(const OpenCopy& copy, const fs::path& copy_path, int live,
                                 const FirstLine& live_head, off_t live_size) {
    RestPlan plan{copy.head.end, copy.head.broken, live_head.end};
    const auto rest_size = static_cast<std::size_t>(copy.size - copy.head.end);
    if (rest_size == 0 || !rewritten_differently(copy.fd.get(), copy.head.end, copy.size)) return plan;
    std::string rest(rest_size, '\0');
    if (::pread(copy.fd.get(), rest.data(), rest_size, copy.head.end) != static_cast<ssize_t>(rest_size))
        return util::command_error_naming(last_error(), copy_path);
    const std::string rewritten = rewritten_rollout_rest(rest);
    if (rewritten == rest) return plan;
    const off_t tail = live_head.end + static_cast<off_t>(rewritten.size());
    // Lines written after a copy that ends without a break would join its last line.
    if (tail > live_size || (tail < live_size && rest.back() != '\n')) return plan;
    std::string written(rewritten.size(), '\0');
    if (::pread(live, written.data(), written.size(), live_head.end) !=
            static_cast<ssize_t>(written.size()) ||
        written != rewritten) {
        return plan;
    }
    return RestPlan{copy.size, true, tail};
}

// The copy's first line and the live file's later lines, written beside the live file and not yet
// renamed over it.
struct StagedRest {
    util::OpenFile live;  // the live file as it was read
    util::OpenFile out;   // the sibling
    std::string sibling;  // its name in the live file's folder
    struct stat seen {};
    off_t live_size = 0;
    FirstLine live_head;
    RestPlan plan;
};

enum class Staging { unchanged, again, written };

// Writes the sibling of a live file whose first line is not the copy's; nothing is flushed yet.
base::Result<Staging> stage_rest(const OpenCopy& copy, const fs::path& copy_path,
                                 const SessionFilePlace& target, const struct stat& seen,
                                 ThreadHistoryIndex* index, StagedRest& staged) {
    staged.live = util::OpenFile(open_for_reading(target));
    if (staged.live.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) return Staging::again;
        return util::command_error_naming(last_error(), target.path);
    }
    struct stat opened {};
    if (::fstat(staged.live.get(), &opened) != 0)
        return util::command_error_naming(last_error(), target.path);
    if (!same_node(opened, seen) || !S_ISREG(opened.st_mode)) return Staging::again;
    staged.seen = opened;
    staged.live_size = opened.st_size;
    auto live_head = first_line(staged.live.get(), staged.live_size, target.path);
    if (!live_head) return live_head.error();
    staged.live_head = *live_head;
    if (live_head->end == copy.head.end && same_start(copy.fd.get(), staged.live.get(), copy.head.end))
        return Staging::unchanged;

    auto plan = plan_rest(copy, copy_path, staged.live.get(), *live_head, staged.live_size);
    if (!plan) return plan.error();
    auto indexed_whole = ended_line_indexed(index, copy, target.path, *plan, *live_head, staged.live_size);
    if (!indexed_whole) return indexed_whole.error();
    if (*indexed_whole) plan = RestPlan{copy.head.end, copy.head.broken, live_head->end};
    staged.plan = *plan;

    staged.sibling = sibling_name(target);
    auto created = open_sibling(target, opened.st_mode & 07777);
    if (!created) return created.error();
    staged.out = std::move(*created);
    auto fail = [&](std::error_code error, const fs::path& named) -> base::CommandError {
        remove_at(target, staged.sibling);
        return util::command_error_naming(error, named);
    };
    bool reading = false;
    if (std::error_code error = copy_range(copy.fd.get(), 0, plan->copy_end, staged.out.get(), reading))
        return fail(error, reading ? copy_path : target.path);
    // A copy that is one line without a break still gets its line ended before the later lines.
    if (!plan->copy_ends_broken && plan->live_from < staged.live_size && !write_all(staged.out.get(), "\n"))
        return fail(last_error(), target.path);
    if (std::error_code error =
            copy_range(staged.live.get(), plan->live_from, staged.live_size, staged.out.get(), reading))
        return fail(error, target.path);
    return Staging::written;
}

// The sibling, on the disk, renamed over the live file unless that was replaced or cut since it was
// read; lines appended meanwhile are carried over.
base::Result<Attempt> replace_with_staged(StagedRest& staged, const OpenCopy& copy,
                                          const SessionFilePlace& target, ThreadHistoryIndex* index,
                                          std::string_view synced_provider, const StageHook& hook) {
    auto indexed = prepare_index_shift(index, copy, target.path, staged.plan, staged.live.get(),
                                       staged.live_head, staged.live_size, synced_provider);
    if (!indexed) {
        remove_at(target, staged.sibling);
        return indexed.error();
    }

    if (hook) hook("restore-session-file");
    // Replaced or cut since it was read: start again from what is there now. Lines appended
    // meanwhile are carried over below.
    struct stat now {};
    if (look_at(target, now) != 0 || !same_node(now, staged.seen) || now.st_size < staged.live_size) {
        remove_at(target, staged.sibling);
        if (*indexed) index->cancel(**indexed);
        return Attempt::again;
    }
    if (::renameat(target.folder, staged.sibling.c_str(), target.folder, target.name.c_str()) != 0) {
        const std::error_code error = last_error();
        remove_at(target, staged.sibling);
        if (*indexed) index->cancel(**indexed);
        return util::command_error_naming(error, target.path);
    }
    if (*indexed) {
        if (auto shifted = index->shift(**indexed, hook); !shifted) return shifted.error();
    }
    // Lines written to the replaced file since it was read: they belong after the others.
    struct stat after {};
    if (::fstat(staged.live.get(), &after) == 0 && after.st_size > staged.live_size) {
        bool reading = false;
        if (std::error_code error =
                copy_range(staged.live.get(), staged.live_size, after.st_size, staged.out.get(), reading))
            return util::command_error_naming(error, target.path);
        if (::fsync(staged.out.get()) != 0) return util::command_error_naming(last_error(), target.path);
    }
    return Attempt::done;
}

// The copy's first line in place of the live file's, every later line of the live file kept.
base::Result<Attempt> put_back_first_line(const OpenCopy& copy, const fs::path& copy_path,
                                          const SessionFilePlace& target, const struct stat& seen,
                                          ThreadHistoryIndex* index, std::string_view synced_provider,
                                          const StageHook& hook) {
    StagedRest staged;
    auto staging = stage_rest(copy, copy_path, target, seen, index, staged);
    if (!staging) return staging.error();
    if (*staging == Staging::unchanged) return Attempt::unchanged;
    if (*staging == Staging::again) return Attempt::again;
    if (::fsync(staged.out.get()) != 0) {
        const std::error_code error = last_error();
        remove_at(target, staged.sibling);
        return util::command_error_naming(error, target.path);
    }
    return replace_with_staged(staged, copy, target, index, synced_provider, hook);
}

bool same_node_at(int fd, const struct stat& expected) {
    struct stat now {};
    return fd >= 0 && ::fstat(fd, &now) == 0 && same_node(now, expected) && S_ISREG(now.st_mode);
}

}  // namespace

base::Status check_session_copy(const fs::path& copy) {
    struct stat info {};
    if (::stat(copy.c_str(), &info) != 0) return {};
    if (is_link(copy)) return link_refusal(copy);
    if (!S_ISREG(info.st_mode)) return util::not_regular_file_error(copy, info.st_mode);
    return {};
}

base::Result<SessionFileRestore> restore_session_file(const fs::path& copy_path,
                                                      const SessionFilePlace& target, const StageHook& hook,
                                                      ThreadHistoryIndex* index,
                                                      std::string_view synced_provider) {
    base::Result<OpenCopy> opened = open_copy(copy_path);
    if (!opened) return opened.error();
    const OpenCopy& copy = *opened;
    for (int attempt = 0; attempt < restore_attempts; ++attempt) {
        struct stat seen {};
        base::Result<Attempt> step = Attempt::again;
        if (look_at(target, seen) != 0) {
            if (errno != ENOENT) return util::command_error_naming(last_error(), target.path);
            step = put_back_whole(copy, copy_path, target, index, synced_provider, hook);
        } else if (S_ISLNK(seen.st_mode)) {
            return SessionFileRestore::left_link;
        } else if (!S_ISREG(seen.st_mode)) {
            return util::not_regular_file_error(target.path, seen.st_mode);
        } else if (copy.size == 0) {
            // The backup holds no first line to put back.
            return SessionFileRestore::unchanged;
        } else {
            step = put_back_first_line(copy, copy_path, target, seen, index, synced_provider, hook);
        }
        if (!step) return step.error();
        if (*step == Attempt::done) return SessionFileRestore::restored;
        if (*step == Attempt::unchanged) return SessionFileRestore::unchanged;
    }
    return base::tool_failure(util::shown_path(target.path) +
                              " kept changing while it was restored; run the restore again");
}

base::Result<SessionFileRestore> restore_session_file(const fs::path& copy_path, const fs::path& target,
                                                      const StageHook& hook, ThreadHistoryIndex* index,
                                                      std::string_view synced_provider) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    util::OpenFile opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) return util::command_error_naming(last_error(), folder);
    const SessionFilePlace place{opened.get(), target.filename().string(), target};
    return restore_session_file(copy_path, place, hook, index, synced_provider);
}

struct StagedSessionFile::Written {
    off_t copy_size = 0;
    FirstLine copy_head;
    StagedRest rest;
    struct stat sibling {};
};

StagedSessionFile::StagedSessionFile(fs::path copy, SessionFilePlace target)
    : copy_(std::move(copy)), target_(std::move(target)) {}
StagedSessionFile::StagedSessionFile(StagedSessionFile&&) noexcept = default;
StagedSessionFile& StagedSessionFile::operator=(StagedSessionFile&&) noexcept = default;
StagedSessionFile::~StagedSessionFile() = default;

base::Result<StagedSessionFile> StagedSessionFile::stage(const fs::path& copy_path,
                                                         const SessionFilePlace& target,
                                                         ThreadHistoryIndex* index, dev_t flushed_device) {
    StagedSessionFile file(copy_path, target);
    base::Result<OpenCopy> opened = open_copy(copy_path);
    if (!opened) return opened.error();
    const OpenCopy& copy = *opened;
    struct stat seen {};
    if (look_at(target, seen) != 0) {
        if (errno != ENOENT) return util::command_error_naming(last_error(), target.path);
        return file;  // gone: it comes back whole, on its own
    }
    if (S_ISLNK(seen.st_mode)) {
        file.outcome_ = SessionFileRestore::left_link;
        return file;
    }
    if (!S_ISREG(seen.st_mode)) return util::not_regular_file_error(target.path, seen.st_mode);
    // The backup holds no first line to put back.
    if (copy.size == 0) {
        file.outcome_ = SessionFileRestore::unchanged;
        return file;
    }
    auto written = std::make_unique<Written>();
    written->copy_size = copy.size;
    written->copy_head = copy.head;
    StagedRest& rest = written->rest;
    auto staging = stage_rest(copy, copy_path, target, seen, index, rest);
    if (!staging) return staging.error();
    if (*staging == Staging::unchanged) {
        file.outcome_ = SessionFileRestore::unchanged;
        return file;
    }
    if (*staging == Staging::again) return file;
    const int out = rest.out.get();
    if (::fstat(out, &written->sibling) != 0 ||
        (written->sibling.st_dev == flushed_device ? ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE) != 0
                                                   : ::fsync(out) != 0)) {
        const std::error_code error = last_error();
        remove_at(target, rest.sibling);
        return util::command_error_naming(error, target.path);
    }
    // Nothing stays open until finish(): a home of many conversations holds a descriptor for the
    // writer lock of each already.
    rest.live = util::OpenFile();
    rest.out = util::OpenFile();
    file.written_ = std::move(written);
    return file;
}

base::Result<SessionFileRestore> StagedSessionFile::finish(const StageHook& hook, ThreadHistoryIndex* index,
                                                           std::string_view synced_provider) {
    if (outcome_) return *outcome_;
    if (written_) {
        base::Result<OpenCopy> copy = open_copy(copy_);
        if (!copy) {
            discard();
            return copy.error();
        }
        const std::unique_ptr<Written> written = std::move(written_);
        StagedRest& rest = written->rest;
        rest.live = util::OpenFile(open_for_reading(target_));
        util::OpenFile out(::openat(target_.folder, rest.sibling.c_str(),
                                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        const bool ours = same_node_at(out.get(), written->sibling);
        if (ours && same_node_at(rest.live.get(), rest.seen) && copy->size == written->copy_size &&
            copy->head.end == written->copy_head.end) {
            const int status = ::fcntl(out.get(), F_GETFL);
            if (status < 0 || ::fcntl(out.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
                const std::error_code error = last_error();
                remove_at(target_, rest.sibling);
                return util::command_error_naming(error, target_.path);
            }
            rest.out = std::move(out);
            auto step = replace_with_staged(rest, *copy, target_, index, synced_provider, hook);
            if (!step) return step.error();
            if (*step == Attempt::done) return SessionFileRestore::restored;
        } else if (ours) {
            remove_at(target_, rest.sibling);
        }
    }
    // Gone, or replaced or cut since it was staged: from what is there now.
    return restore_session_file(copy_, target_, hook, index, synced_provider);
}

void StagedSessionFile::discard() {
    if (!written_) return;
    struct stat now {};
    if (::fstatat(target_.folder, written_->rest.sibling.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_node(now, written_->sibling))
        remove_at(target_, written_->rest.sibling);
    written_.reset();
}

}  // namespace varnel::codex_sync
