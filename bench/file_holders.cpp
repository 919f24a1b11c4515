// What it costs to find who holds a file, run before every history sync and restore and every
// purify: 300 processes of the bench's own, each holding a few files open (one of them a session
// file among 2,000 under the watched folder), are searched for the Codex home's files, beside the
// floor of any search through /proc measured in the same run: listing every process's descriptors
// and reading each link once. Goal: at most 2.0x the floor (a few milliseconds on a quiet machine
// with hundreds of processes). A figure, not a test.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

constexpr int process_count = 300;
constexpr int session_count = 2000;
constexpr int rounds = 30;
constexpr double goal_ratio = 2.0;

// The floor: every process's descriptor links read once, nothing compared, through the same
// calls the search makes.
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
    fs::create_directories(sessions / "2025" / "09" / "30");
    for (int i = 0; i < session_count; ++i)
        std::ofstream(sessions / "2025" / "09" / "30" / ("rollout-" + std::to_string(i) + ".jsonl"))
            << "{}\n";
    for (const char* name : {"state_5.sqlite", "history.sqlite", ".codex-global-state.json", "other.txt"})
        std::ofstream(home / name) << "x";

    std::vector<pid_t> children;
    for (int i = 0; i < process_count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::open((home / "other.txt").c_str(), O_RDONLY);
            ::open((sessions / "2025" / "09" / "30" / ("rollout-" + std::to_string(i) + ".jsonl")).c_str(),
                   O_RDONLY);
            ::pause();
            ::_exit(0);
        }
        if (child > 0) children.push_back(child);
    }
    ::usleep(300'000);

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
    for (int round = 0; round < rounds; ++round) {
        search_times.push_back(
            elapsed_ms([&] { found = varnel::platform::find_file_holders(watched).size(); }));
        floor_times.push_back(elapsed_ms([&] { links = read_every_link(); }));
    }
    const double search = median(std::move(search_times));
    const double floor = median(std::move(floor_times));

    for (pid_t child : children) ::kill(child, SIGTERM);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    fs::remove_all(home);

    const double ratio = search / floor;
    std::printf("file holders: %zu holders found among %zu descriptor links\n", found, links);
    std::printf("  search   %8.2f ms\n", search);
    std::printf("  floor    %8.2f ms (every link read once)\n", floor);
    std::printf("  ratio    %8.2fx (goal <= %.1fx) %s\n", ratio, goal_ratio,
                ratio <= goal_ratio ? "ok" : "OVER GOAL");
    return 0;
}
