/*
 * Stats the /proc/<pid> folder, so a process that has ended but is not yet reaped still counts.
 */
#include "platform/process_probe.hpp"

#include <sys/stat.h>

#include <string>

namespace varnel::platform {

bool is_process_running(std::int64_t pid) {
    if (pid < 1) return false;
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(pid);
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace varnel::platform
