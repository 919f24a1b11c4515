#include "util/file_copy.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The source, open for reading, once it is known to be a regular file.
base::Result<int> open_regular_source(const fs::path& source, SourceLinks links) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == SourceLinks::refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(source.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP && links == SourceLinks::refuse) return not_regular_file_error(source, S_IFLNK);
        return command_error_naming(last_error(), source);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        return command_error_naming(error, source);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return not_regular_file_error(source, info.st_mode);
    }
    return fd;
}

// Copies what is left to read of `from` into `to`; the error of whichever side failed.
std::error_code pump(int from, int to, bool& read_failed) {
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            read_failed = true;
            return last_error();
        }
        if (got == 0) return {};
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got) - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += static_cast<std::size_t>(put);
        }
    }
}

// Fills the open file `to` from the regular file `source` and flushes it; errors name `source`
// for a failed read and `shown` for a failed write.
base::Status fill(const fs::path& source, SourceLinks links, int to, mode_t mode, const fs::path& shown) {
    base::Result<int> from = open_regular_source(source, links);
    if (!from) return from.error();
    Descriptor input(*from);
    // fchmod, not the open mode: the umask must not change the mode the file ends with.
    if (::fchmod(to, mode) != 0) return command_error_naming(last_error(), shown);
    bool read_failed = false;
    if (std::error_code error = pump(input.get(), to, read_failed))
        return command_error_naming(error, read_failed ? source : shown);
    if (::fsync(to) != 0) return command_error_naming(last_error(), shown);
    return {};
}

}  // namespace

base::Status copy_file_to_new(const fs::path& source, const fs::path& copy, mode_t mode, SourceLinks links) {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return command_error_naming(last_error(), copy);
    Descriptor output(fd);
    base::Status filled = fill(source, links, output.get(), mode, copy);
    output.close();
    if (!filled) ::unlink(copy.c_str());
    return filled;
}

base::Status replace_with_copy(const fs::path& source, const fs::path& target, std::optional<mode_t> mode,
                               SourceLinks links) {
    base::Result<WriteTarget> resolved = resolve_write_target(target);
    if (!resolved) return resolved.error();
    if (resolved->dangling()) return base::tool_failure(dangling_link_message(target, resolved->file));
    mode_t final_mode = mode.value_or(0600);
    if (resolved->exists) {
        struct stat existing {};
        if (::stat(resolved->file.c_str(), &existing) != 0) return command_error_naming(last_error(), target);
        if (!S_ISREG(existing.st_mode)) return not_regular_file_error(target, existing.st_mode);
        if (!mode) final_mode = existing.st_mode & 07777;
    }
    remove_interrupted_writes_of({resolved->file});
    const fs::path temporary = temporary_file_beside(resolved->file);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return command_error_naming(last_error(), target);
    Descriptor output(fd);
    // Held until the rename, as atomic_write holds its own: no clean-up takes the file meanwhile.
    struct stat opened {};
    struct stat named {};
    errno = 0;
    if (::flock(output.get(), LOCK_EX) != 0 || ::fstat(output.get(), &opened) != 0 ||
        ::lstat(temporary.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
        // A clean-up took the name between our open and our lock.
        const std::error_code error =
            errno != 0 ? last_error() : std::make_error_code(std::errc::file_exists);
        return command_error_naming(error, target);
    }
    if (base::Status filled = fill(source, links, output.get(), final_mode, target); !filled) {
        ::unlink(temporary.c_str());
        return filled;
    }
    if (::rename(temporary.c_str(), resolved->file.c_str()) != 0) {
        const std::error_code error = last_error();
        ::unlink(temporary.c_str());
        return command_error_naming(error, target);
    }
    output.close();
    fs::path folder = resolved->file.parent_path();
    if (folder.empty()) folder = ".";
    return sync_folder(folder);
}

}  // namespace varnel::util
