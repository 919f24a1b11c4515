#include "platform/open_file_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

namespace varnel::platform {

namespace {

std::uint64_t open_descriptor_count() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    // The listing's own descriptor was counted and is closed again.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t free_file_descriptors() {
    const std::uint64_t limit = open_file_limit();
    const std::uint64_t open = open_descriptor_count();
    return limit > open ? limit - open : 0;
}

}  // namespace varnel::platform
