#include "platform/process_names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace varnel::platform {

namespace {

// The first line of a process's comm file. Opened without blocking and read only when it is a
// regular file, so a root that is not the kernel's /proc cannot make the count wait.
std::optional<std::string> comm_line(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char buffer[64];
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got < 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(got));
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<std::string> process_command_name(const std::filesystem::path& process_folder) {
    return comm_line(process_folder / "comm");
}

std::size_t count_processes_named(std::string_view name, const std::filesystem::path& proc_root) {
    std::size_t count = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(proc_root, error);
    if (error) return 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid.front()))) continue;
        const std::optional<std::string> line = process_command_name(it->path());
        // The kernel cuts comm at 15 bytes; a longer name is compared by its first 15.
        if (line && *line == name.substr(0, 15)) ++count;
    }
    return count;
}

std::vector<std::string> process_state_fields(const std::filesystem::path& stat) {
    std::ifstream file(stat);
    std::string text;
    if (!std::getline(file, text)) return {};
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream rest(text.substr(name_end + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

}  // namespace varnel::platform
