// What it costs to find who holds a file, run before every history sync and restore and every
// purify: 2,000 processes of the bench's own, each holding 50 descriptors (files, pipes, and in half
// of them a session file among 10,000 under the watched folder), are searched for the Codex home's
// files. A quarter hold no watched file (their memory maps are read as well) and a quarter have a
// session file only mapped into memory, its descriptor closed,
// beside the floor measured in the same run: `ls -l /proc/*/fd`, which lists every descriptor of
// every process. Goal: at most the floor (1.0x). Reading every link once in this process, the least
// any search through /proc costs, is printed too. A figure, not a test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_holders.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int process_count = 2000;
constexpr int descriptors_per_process = 50;
constexpr int session_count = 10000;
constexpr int rounds = 15;
constexpr double goal_ratio = 1.0;

extern "C" char** environ;

// The floor: `ls -l /proc/*/fd`, its output thrown away.
void list_every_descriptor() {
    const char* argv[] = {"sh", "-c", "ls -l /proc/*/fd >/dev/null 2>&1", nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    ::waitpid(child, nullptr, 0);
}

// Every process's descriptor links read once, nothing compared.
std::size_t read_every_link() {
    std::size_t links = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* process = ::readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        const int fds = ::openat(::dirfd(proc), (std::string(process->d_name) + "/fd").c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fds < 0) continue;
        DIR* listing = ::fdopendir(fds);
        if (listing == nullptr) {
            ::close(fds);
            continue;
        }
        while (const dirent* fd = ::readdir(listing)) {
            char target[4096];
            if (fd->d_name[0] != '.' && ::readlinkat(fds, fd->d_name, target, sizeof target) > 0) ++links;
        }
        ::closedir(listing);
    }
    ::closedir(proc);
    return links;
}

double median(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <typename Work>
double elapsed_ms(Work work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/varnel-holders-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path home = pattern;
    const fs::path sessions = home / "sessions";
    // A year of sessions, a folder a day.
    auto session_file = [&](int i) {
        return sessions / "2025" / std::to_string(1 + i / 28 % 12) / std::to_string(1 + i % 28) /
               ("rollout-" + std::to_string(i) + ".jsonl");
    };
    for (int i = 0; i < session_count; ++i) {
        fs::create_directories(session_file(i).parent_path());
        std::ofstream(session_file(i)) << "{}\n";
    }
    for (const char* name : {"state_5.sqlite", "history.sqlite", ".codex-global-state.json"})
        std::ofstream(home / name) << "x";

    // What every process holds besides its session file: other files, pipes and /dev/null, up to
    // 50 descriptors with its standard three and its session file.
    std::vector<int> shared;
    for (int i = 0; shared.size() + 4 < descriptors_per_process; ++i) {
        if (i % 4 == 0) {
            int ends[2];
            if (::pipe(ends) == 0) shared.insert(shared.end(), {ends[0], ends[1]});
        } else if (i % 4 == 1) {
            shared.push_back(::open("/dev/null", O_RDONLY));
        } else {
            const fs::path other = home / ("other-" + std::to_string(i) + ".txt");
            std::ofstream(other) << "x";
            shared.push_back(::open(other.c_str(), O_RDONLY));
        }
    }

    std::vector<pid_t> children;
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    for (int i = 0; i < process_count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            if (i % 4 != 2) {
                const int session = ::open(session_file(i % session_count).c_str(), O_RDONLY);
                if (i % 4 == 3 && session >= 0) {
                    ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, session, 0);
                    ::close(session);
                }
            }
            ::close(ready[1]);
            ::pause();
            ::_exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    ::close(ready[1]);
    // Every child has opened its session file once the last one closes its end of the pipe.
    char byte = 0;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    ::close(ready[0]);
    for (int fd : shared) ::close(fd);

    varnel::platform::WatchedFiles watched;
    for (const char* name : {"state_5.sqlite", "history.sqlite", ".codex-global-state.json"}) {
        watched.files.push_back(home / name);
        for (const char* ending : {"-journal", "-wal", "-shm"})
            watched.files.push_back(home / (std::string(name) + ending));
    }
    watched.folders = {sessions, home / "archived_sessions"};

    std::size_t found = 0;
    std::size_t links = 0;
    // Rounds of the two alternate, so that a load on the shared machine weighs on both alike.
    std::vector<double> search_times;
    std::vector<double> floor_times;
    std::vector<double> link_times;
    for (int round = 0; round < rounds; ++round) {
        search_times.push_back(
            elapsed_ms([&] { found = varnel::platform::find_file_holders(watched).size(); }));
        floor_times.push_back(elapsed_ms(list_every_descriptor));
        link_times.push_back(elapsed_ms([&] { links = read_every_link(); }));
    }
    const double search = median(std::move(search_times));
    const double floor = median(std::move(floor_times));
    const double every_link = median(std::move(link_times));

    for (pid_t child : children) ::kill(child, SIGTERM);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    fs::remove_all(home);

    const double ratio = search / floor;
    std::printf("file holders: %zu holders found among %zu descriptor links\n", found, links);
    std::printf("  search   %8.2f ms\n", search);
    std::printf("  floor    %8.2f ms (ls -l /proc/*/fd)\n", floor);
    std::printf("  links    %8.2f ms (every link read once in this process, %.2fx of it)\n", every_link,
                search / every_link);
    std::printf("  ratio    %8.2fx (goal <= %.1fx) %s\n", ratio, goal_ratio,
                ratio <= goal_ratio ? "ok" : "OVER GOAL");
    return 0;
}
