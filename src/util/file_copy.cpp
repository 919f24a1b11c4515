#include "util/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/place_report.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// The source, open for reading, once it is known to be a regular file.
base::Result<OpenFile> open_regular_source(const fs::path& source, SourceLinks links) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == SourceLinks::refuse) flags |= O_NOFOLLOW;
    OpenFile input(::open(source.c_str(), flags));
    if (input.get() < 0) {
        const std::error_code error = last_error();
        if (error.value() == ELOOP && links == SourceLinks::refuse)
            return not_regular_file_error(source, S_IFLNK);
        // A socket cannot be opened at all: it is named for what it is, as a FIFO is.
        struct stat node {};
        if (error.value() == ENXIO && ::stat(source.c_str(), &node) == 0 && !S_ISREG(node.st_mode))
            return not_regular_file_error(source, node.st_mode);
        return command_error_naming(error, source);
    }
    struct stat info {};
    if (::fstat(input.get(), &info) != 0) return command_error_naming(last_error(), source);
    if (!S_ISREG(info.st_mode)) return not_regular_file_error(source, info.st_mode);
    return input;
}

// A failed copy's error, with the side that failed.
struct CopyFailure {
    std::error_code error;
    bool reading = false;
};

// Copies what is left to read of `from` into `to` through a buffer of ours.
std::optional<CopyFailure> pump(int from, int to) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return CopyFailure{last_error(), true};
        }
        if (got == 0) return std::nullopt;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                return CopyFailure{last_error(), false};
            }
            done += static_cast<std::size_t>(put);
        }
    }
}

// The kernel refuses this pair of files rather than failing to copy them: another file system
// (before Linux 5.3, and again for most pairs since 5.19), one without the call, or no call at all.
bool kernel_refuses(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Failures of the written side: the disk full, a quota or the file size limit reached.
bool is_write_failure(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

enum class KernelCopy { done, refused };

// Copies what is left to read of `from` into `to` in the kernel, without the data passing through
// the process. Refused when the kernel will not, or copies nothing at the start (a file of /proc
// shows a size of 0 and gives its text only to a read): the rest is then the caller's to copy.
std::variant<KernelCopy, CopyFailure> copy_in_kernel(int from, int to) {
    constexpr std::size_t piece = std::size_t{1} << 30;
    bool copied_any = false;
    for (;;) {
        const ssize_t got = ::copy_file_range(from, nullptr, to, nullptr, piece, 0);
        if (got > 0) {
            copied_any = true;
            continue;
        }
        if (got == 0) return copied_any ? KernelCopy::done : KernelCopy::refused;
        if (errno == EINTR) continue;
        if (kernel_refuses(errno)) return KernelCopy::refused;
        return CopyFailure{last_error(), !is_write_failure(errno)};
    }
}

// Copies the regular file `source` into the open file `to`; errors name `source` for a failed
// read and `shown` for a failed write.
base::Status copy_into(const fs::path& source, SourceLinks links, int to, const fs::path& shown) {
    const base::PlaceStep step("copy", source);
    base::Result<OpenFile> input = open_regular_source(source, links);
    if (!input) return input.error();
    std::variant<KernelCopy, CopyFailure> in_kernel = copy_in_kernel(input->get(), to);
    std::optional<CopyFailure> failed;
    if (auto* failure = std::get_if<CopyFailure>(&in_kernel)) {
        failed = *failure;
    } else if (std::get<KernelCopy>(in_kernel) == KernelCopy::refused) {
        // Both files' offsets stand where the kernel stopped.
        failed = pump(input->get(), to);
    }
    if (failed) return command_error_naming(failed->error, failed->reading ? source : shown);
    return {};
}

}  // namespace

base::Status copy_file_to_new(const fs::path& source, const fs::path& copy, mode_t mode, SourceLinks links,
                              CopyDurability durability) {
    OpenFile output(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (output.get() < 0) return command_error_naming(last_error(), copy);
    // fchmod, not the open mode: the umask must not change the mode the file ends with.
    base::Status filled = {};
    if (::fchmod(output.get(), mode) != 0) {
        filled = command_error_naming(last_error(), copy);
    } else {
        filled = copy_into(source, links, output.get(), copy);
        if (filled && durability == CopyDurability::flushed && ::fsync(output.get()) != 0)
            filled = command_error_naming(last_error(), copy);
        // The disk starts on a deferred copy now, while the next ones are made, so that little is
        // left to write when the set is made durable. Only a start: durability comes from the set.
        if (filled && durability == CopyDurability::deferred)
            (void)::sync_file_range(output.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (!filled) {
        output = OpenFile();
        ::unlink(copy.c_str());
    }
    return filled;
}

base::Status copy_from_own_backup(const fs::path& source, const fs::path& copy) {
    struct stat info {};
    const mode_t mode = ::lstat(source.c_str(), &info) == 0 ? (info.st_mode & 0755) : 0600;
    return copy_file_to_new(source, copy, mode, SourceLinks::refuse);
}

base::Status replace_with_copy(const fs::path& source, const fs::path& target, std::optional<mode_t> mode,
                               SourceLinks links) {
    return atomic_write_streamed(
        target, [&](int fd) { return copy_into(source, links, fd, target); }, mode);
}

base::Result<DeferredCopies> DeferredCopies::begin(const fs::path& folder) {
    OpenFile handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0) return command_error_naming(last_error(), folder);
    return DeferredCopies(folder, std::move(handle));
}

base::Status DeferredCopies::make_durable(const std::vector<fs::path>& folders) const {
    // The file system's flush reports a write-back failure of any of its files since the handle
    // was opened: that is, of every copy of the set.
    if (::syncfs(handle_.get()) != 0) return command_error_naming(last_error(), folder_);
    for (const fs::path& folder : folders) {
        OpenFile opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (opened.get() < 0) return command_error_naming(last_error(), folder);
        // File systems that cannot flush a folder say so; that is no failure of the copies.
        if (::fsync(opened.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
            return command_error_naming(last_error(), folder);
    }
    return {};
}

}  // namespace varnel::util
