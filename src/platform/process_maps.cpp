#include "platform/process_maps.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/process_names.hpp"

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

// The maps of a file in the table `fd` reads whose inode number is wanted; closes `fd`.
std::vector<std::pair<dev_t, ino_t>> wanted_maps(int fd, const std::unordered_set<ino_t>& wanted) {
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
            if (mapped_file(line, device, inode) && wanted.contains(inode)) files.emplace_back(device, inode);
            pending.clear();
            block.remove_prefix(end + 1);
        }
    }
    ::close(fd);
    return files;
}

// One worker's reading of the tables from `first` on; what it found is kept here, so that a
// worker left behind touches nothing of the caller's.
struct Reading {
    std::mutex lock;
    std::condition_variable finished;
    std::size_t next = 0;   // the table being read, or the one after the last
    std::size_t reads = 0;  // tables read so far: its progress
    bool done = false;
    bool left_behind = false;
    pid_t worker = 0;  // the reading thread's id
    std::vector<std::pair<std::size_t, std::vector<std::pair<dev_t, ino_t>>>> found;
};

void read_tables(const std::shared_ptr<Reading>& reading, std::vector<std::filesystem::path> tables,
                 std::size_t first, const std::shared_ptr<const std::unordered_set<ino_t>>& wanted) {
    {
        std::lock_guard guard(reading->lock);
        reading->worker = ::gettid();
    }
    for (std::size_t i = first; i < tables.size(); ++i) {
        {
            std::lock_guard guard(reading->lock);
            if (reading->left_behind) return;
            reading->next = i;
        }
        std::vector<std::pair<dev_t, ino_t>> files;
        // Opening takes no lock of the process's memory; reading does.
        const int fd = ::open(tables[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) files = wanted_maps(fd, *wanted);
        std::lock_guard guard(reading->lock);
        ++reading->reads;
        if (!files.empty()) reading->found.emplace_back(i, std::move(files));
    }
    std::lock_guard guard(reading->lock);
    reading->next = tables.size();
    reading->done = true;
    reading->finished.notify_all();
}

// Whether the thread is waiting inside the kernel (for a process's memory-map lock, say) rather than
// ready to run: a thread the machine's load keeps from running has not stopped answering. A thread
// whose state cannot be read counts as waiting.
bool thread_waits(pid_t thread) {
    if (thread == 0) return false;
    const std::vector<std::string> fields =
        process_state_fields("/proc/self/task/" + std::to_string(thread) + "/stat");
    return fields.empty() || fields.front() != "R";
}

}  // namespace

std::vector<MappedFiles> read_mapped_files(const std::filesystem::path& proc_root,
                                           const std::vector<std::string>& pids,
                                           std::shared_ptr<const std::unordered_set<ino_t>> wanted,
                                           std::chrono::milliseconds stall_bound) {
    std::vector<MappedFiles> out(pids.size());
    std::vector<std::filesystem::path> tables;
    tables.reserve(pids.size());
    for (const std::string& pid : pids) tables.push_back(proc_root / pid / "maps");
    std::size_t first = 0;
    while (first < tables.size()) {
        auto reading = std::make_shared<Reading>();
        std::thread(read_tables, reading, tables, first, wanted).detach();
        std::unique_lock guard(reading->lock);
        // Woken once at the end, or once a bound to see whether it still reads. A worker that read
        // nothing in a bound but is ready to run is waiting for the processor, not for a lock: it
        // gets more bounds, up to a limit.
        constexpr int runnable_bounds = 30;
        std::size_t reads_seen = static_cast<std::size_t>(-1);
        int runnable_stalls = 0;
        while (!reading->finished.wait_for(guard, stall_bound, [&] { return reading->done; })) {
            if (reading->reads != reads_seen) {
                reads_seen = reading->reads;
                runnable_stalls = 0;
                continue;
            }
            if (thread_waits(reading->worker) || ++runnable_stalls >= runnable_bounds) break;
        }
        for (auto& [index, files] : reading->found) out[index].files = std::move(files);
        reading->found.clear();
        if (reading->done) break;
        reading->left_behind = true;
        out[reading->next].answered = false;
        first = reading->next + 1;
    }
    return out;
}

}  // namespace varnel::platform
