#include "util/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <random>
#include <string>

namespace varnel::util {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// A name no one else uses: the target's name with a random suffix, hidden.
std::string temporary_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    std::uint64_t bits = generator();
    for (int i = 0; i < 12; ++i) {
        suffix.push_back(digits[bits & 0xF]);
        bits >>= 4;
    }
    return "." + target.filename().string() + ".tmp-" + suffix;
}

bool write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// A folder's entries are durable once the folder itself is flushed. File systems that cannot
// flush a folder say so with EINVAL; that is not a failure of the write.
std::error_code sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code result;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) result = last_error();
    ::close(fd);
    return result;
}

}  // namespace

base::Status atomic_write(const std::filesystem::path& path, std::string_view content, mode_t new_file_mode) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";

    mode_t mode = new_file_mode;
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return base::command_error_from_io(last_error());
    }

    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder / temporary_name(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return base::command_error_from_io(last_error());
    }
    if (fd < 0) return base::command_error_from_io(std::make_error_code(std::errc::file_exists));

    auto fail = [&](std::error_code error) -> base::Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return base::command_error_from_io(error);
    };

    // fchmod, not the open mode: the umask must not change the mode the target keeps.
    if (::fchmod(fd, mode) != 0) return fail(last_error());
    if (!write_all(fd, content)) return fail(last_error());
    if (::fsync(fd) != 0) return fail(last_error());
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());

    if (std::error_code error = sync_folder(folder)) return base::command_error_from_io(error);
    return {};
}

}  // namespace varnel::util
