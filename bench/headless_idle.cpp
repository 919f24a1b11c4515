// What the background process costs while it waits: the headless program is started under a
// throw-away HOME, left alone for a few seconds, and its resident size and thread count are read
// from /proc, side by side with a process that only sleeps (the floor of any process) started in
// the same run. Goals: at most 20 MB resident and at most 12 threads. A figure, not a test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double goal_rss_mb = 20.0;
constexpr long goal_threads = 12;
constexpr auto settle_time = 4s;

struct Figures {
    double rss_mb = 0;
    double rss_file_mb = 0;
    long threads = 0;
};

Figures read_figures(pid_t pid) {
    Figures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) figures.rss_mb = std::stod(line.substr(6)) / 1024.0;
        if (line.rfind("RssFile:", 0) == 0) figures.rss_file_mb = std::stod(line.substr(8)) / 1024.0;
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stol(line.substr(8));
    }
    return figures;
}

// Starts the program with its standard output on a pipe; the environment is the given one.
pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& env, int* out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    *out = fds[0];
    return pid;
}

bool wait_for_line(int fd, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.find("VarnelAI UI: ") != std::string::npos;
}

void stop(pid_t pid, int out) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
}

void print_row(const char* name, const Figures& figures) {
    std::printf("%-34s %10.1f %10.1f %10ld\n", name, figures.rss_mb, figures.rss_file_mb, figures.threads);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/varnel-idle-XXXXXX";
    const fs::path home = ::mkdtemp(pattern);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    // No display: the process a login's autostart entry leaves running on a machine without one.
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                          "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "PATH=/usr/bin:/bin"};

    int program_out = -1;
    const pid_t program = start({VARNEL_BINARY, "--headless"}, env, &program_out);
    if (program < 0 || !wait_for_line(program_out, 30s)) {
        std::fprintf(stderr, "the headless program did not start\n");
        return 1;
    }
    int floor_out = -1;
    const pid_t floor = start({"/bin/sleep", "1000"}, env, &floor_out);
    std::this_thread::sleep_for(settle_time);
    const Figures idle = read_figures(program);
    const Figures minimal = read_figures(floor);
    stop(program, program_out);
    stop(floor, floor_out);
    fs::remove_all(home);

    std::printf("Headless program at rest, %lld s after its start\n\n",
                static_cast<long long>(std::chrono::seconds(settle_time).count()));
    std::printf("%-34s %10s %10s %10s\n", "", "RSS MB", "of files", "threads");
    print_row("varnelai --headless", idle);
    print_row("floor: a process that only sleeps", minimal);
    std::printf("%-34s %10.1f %10s %10ld\n", "goal", goal_rss_mb, "", goal_threads);
    return 0;
}
