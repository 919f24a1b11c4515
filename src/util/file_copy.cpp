#include "util/file_copy.hpp"

#include <fcntl.h>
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

// Copies the regular file `source` into the open file `to`; errors name `source` for a failed
// read and `shown` for a failed write.
base::Status copy_into(const fs::path& source, SourceLinks links, int to, const fs::path& shown) {
    base::Result<int> from = open_regular_source(source, links);
    if (!from) return from.error();
    Descriptor input(*from);
    bool read_failed = false;
    if (std::error_code error = pump(input.get(), to, read_failed))
        return command_error_naming(error, read_failed ? source : shown);
    return {};
}

}  // namespace

base::Status copy_file_to_new(const fs::path& source, const fs::path& copy, mode_t mode, SourceLinks links) {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return command_error_naming(last_error(), copy);
    Descriptor output(fd);
    // fchmod, not the open mode: the umask must not change the mode the file ends with.
    base::Status filled = {};
    if (::fchmod(fd, mode) != 0) {
        filled = command_error_naming(last_error(), copy);
    } else {
        filled = copy_into(source, links, fd, copy);
        if (filled && ::fsync(fd) != 0) filled = command_error_naming(last_error(), copy);
    }
    output.close();
    if (!filled) ::unlink(copy.c_str());
    return filled;
}

base::Status replace_with_copy(const fs::path& source, const fs::path& target, std::optional<mode_t> mode,
                               SourceLinks links) {
    return atomic_write_streamed(
        target, [&](int fd) { return copy_into(source, links, fd, target); }, mode);
}

}  // namespace varnel::util
