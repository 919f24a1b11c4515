#include "platform/folder_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The kernel's own walk: one call, every step checked. -1 with errno when it cannot say (no
// openat2, or a filter refusing it) as well as on a failure.
int open_in_one_call(int root, const fs::path& relative) {
    open_how how{};
    how.flags = folder_flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

bool is_link_at(int folder, const char* name) {
    struct stat node {};
    return ::fstatat(folder, name, &node, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(node.st_mode);
}

FolderBeneath failed(int error, fs::path link = {}) {
    FolderBeneath out;
    out.error = error;
    out.link = std::move(link);
    return out;
}

FolderBeneath open_step_by_step(int root, const fs::path& relative, bool create) {
    util::OpenFile at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) return failed(errno);
    fs::path walked;
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        walked /= part;
        int next = ::openat(at.get(), name.c_str(), folder_flags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
            next = ::openat(at.get(), name.c_str(), folder_flags | O_NOFOLLOW);
        }
        if (next < 0) {
            const int error = errno;
            // O_PATH with O_NOFOLLOW opens a link itself, which O_DIRECTORY then refuses.
            if ((error == ENOTDIR || error == ELOOP) && is_link_at(at.get(), name.c_str()))
                return failed(ELOOP, walked);
            return failed(error);
        }
        at = util::OpenFile(next);
    }
    FolderBeneath out;
    out.folder = std::move(at);
    return out;
}

}  // namespace

FolderBeneath open_folder_beneath(int root, const fs::path& relative, bool create) {
    // Refused whether or not it would stay below: the same answer from either walk.
    for (const fs::path& part : relative) {
        if (part == "..") return failed(EXDEV);
    }
    if (relative.is_absolute()) return failed(EXDEV);
    if (!create) {
        const int fd = open_in_one_call(root, relative.empty() ? fs::path(".") : relative);
        if (fd >= 0) {
            FolderBeneath out;
            out.folder = util::OpenFile(fd);
            return out;
        }
        // A link or a "..": the walk below names the link. ENOSYS, EPERM, E2BIG: no openat2 here.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return failed(errno);
    }
    return open_step_by_step(root, relative, create);
}

}  // namespace varnel::platform
