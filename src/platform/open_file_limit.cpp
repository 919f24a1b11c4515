#include "platform/open_file_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>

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

// Process-wide, as the limit it goes with is; infinite (never below the hard limit, so never
// raised from) while the limit was never raised. Atomic: any thread that starts a program reads it.
std::atomic<rlim_t>& soft_limit_before_raise() {
    static std::atomic<rlim_t> soft_limit{RLIM_INFINITY};
    return soft_limit;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            soft_limit_before_raise().store(limit.rlim_cur);
            limit = raised;
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> session_open_file_limit() {
    const rlim_t soft_limit = soft_limit_before_raise().load();
    if (soft_limit == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(soft_limit);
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
