#include "util/file_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/place_report.hpp"
#include "util/file_io.hpp"

namespace varnel::util {

namespace {

int open_flags(FileOpening opening) {
    switch (opening) {
        case FileOpening::read_write:
            return O_RDWR | O_CREAT;
        case FileOpening::append:
            return O_WRONLY | O_APPEND | O_CREAT;
        case FileOpening::append_existing:
            return O_WRONLY | O_APPEND;
        case FileOpening::create_new:
            return O_WRONLY | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// What is wrong with the node at the path, the link itself when it is one; nullopt for a regular
// file or nothing.
std::optional<base::CommandError> refusal_of_node(const std::filesystem::path& path) {
    struct stat node {};
    if (::lstat(path.c_str(), &node) != 0 || S_ISREG(node.st_mode)) return std::nullopt;
    return not_regular_file_error(path, node.st_mode);
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int OpenFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

base::Result<OpenFile> open_regular_file(const std::filesystem::path& path, FileOpening opening,
                                         mode_t mode) {
    const base::PlaceStep step("open", path);
    // Looked at first, so that no device is ever opened; the open below refuses what took its
    // place since, and fstat tells what was opened after all.
    if (std::optional<base::CommandError> refused = refusal_of_node(path)) return std::move(*refused);
    const int flags = open_flags(opening) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    OpenFile file(::open(path.c_str(), flags, mode));
    if (file.get() < 0) {
        const std::error_code error = last_error();
        if (std::optional<base::CommandError> refused = refusal_of_node(path)) return std::move(*refused);
        return command_error_naming(error, path);
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return command_error_naming(last_error(), path);
    if (!S_ISREG(opened.st_mode)) return not_regular_file_error(path, opened.st_mode);
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return command_error_naming(last_error(), path);
    return file;
}

}  // namespace varnel::util
