#include "platform/process_names.hpp"

#include <cctype>
#include <fstream>
#include <string>
#include <system_error>

namespace varnel::platform {

std::size_t count_processes_named(std::string_view name, const std::filesystem::path& proc_root) {
    std::size_t count = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(proc_root, error);
    if (error) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
        std::ifstream comm(it->path() / "comm");
        std::string line;
        // The kernel cuts comm at 15 bytes; a longer name is compared by its first 15.
        if (std::getline(comm, line) && line == name.substr(0, 15)) ++count;
    }
    return count;
}

}  // namespace varnel::platform
