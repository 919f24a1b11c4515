#include "platform/process_maps.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/answering_file_system.hpp"

namespace varnel::platform {

namespace {

// One line: "start-end perms offset major:minor inode [path]", the device in hexadecimal. Whether
// it maps a file (an inode number other than 0), and which.
bool mapped_file(std::string_view line, dev_t& device, ino_t& inode) {
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    // The device and the inode number fit well within this, however long the path after them.
    char fields[64];
    const std::string_view rest = line.substr(at, sizeof fields - 1);
    rest.copy(fields, rest.size());
    fields[rest.size()] = '\0';
    char* end = nullptr;
    const unsigned long major = std::strtoul(fields, &end, 16);
    if (*end != ':') return false;
    const unsigned long minor = std::strtoul(end + 1, &end, 16);
    if (*end != ' ') return false;
    const unsigned long long number = std::strtoull(end + 1, &end, 10);
    if (number == 0) return false;
    device = ::makedev(major, minor);
    inode = static_cast<ino_t>(number);
    return true;
}

// Every map of a file in the table `fd` reads, which it closes.
std::vector<std::pair<dev_t, ino_t>> read_mapped_files(int fd) {
    std::vector<std::pair<dev_t, ino_t>> files;
    // A table is read in large blocks; a line cut at a block's end is finished by the next.
    std::string pending;
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) break;
        std::string_view block(buffer.data(), static_cast<std::size_t>(got));
        for (;;) {
            const std::size_t end = block.find('\n');
            if (end == std::string_view::npos) {
                pending.append(block);
                break;
            }
            std::string_view line = block.substr(0, end);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            dev_t device = 0;
            ino_t inode = 0;
            if (mapped_file(line, device, inode)) files.emplace_back(device, inode);
            pending.clear();
            block.remove_prefix(end + 1);
        }
    }
    ::close(fd);
    return files;
}

}  // namespace

bool for_each_mapped_file(int proc, const std::string& pid, const std::function<bool(dev_t, ino_t)>& found,
                          std::chrono::steady_clock::time_point deadline) {
    // Opening takes no lock of the process's memory; reading does.
    const int fd = ::openat(proc, (pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    WorkOnTheSide<std::vector<std::pair<dev_t, ino_t>>> reading([fd] { return read_mapped_files(fd); });
    const std::optional<std::vector<std::pair<dev_t, ino_t>>> files = reading.take_by(deadline);
    if (!files) return false;
    for (const auto& [device, inode] : *files)
        if (found(device, inode)) break;
    return true;
}

}  // namespace varnel::platform
