#include "platform/worker_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process_names.hpp"
#include "platform/program_start.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint64_t number_or_zero(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
}

// rchar and wchar count what passed through read and write calls of any file; /proc/<pid>/io
// may be closed to us (then only the processor time and the threads' states tell).
std::uint64_t transferred_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::uint64_t total = 0;
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:" || name == "wchar:" || name == "syscr:" || name == "syscw:") total += value;
    }
    return total;
}

bool any_thread_running(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return false;
    bool running = false;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::vector<std::string> fields = process_state_fields(tasks + "/" + entry->d_name + "/stat");
        if (!fields.empty() && fields[0] == "R") {
            running = true;
            break;
        }
    }
    ::closedir(folder);
    return running;
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Writes what the pipe takes now; false once the reader is gone or the pipe fails.
bool write_available(int fd, const std::string& input, std::size_t& written) {
    while (written < input.size()) {
        const ssize_t put = ::write(fd, input.data() + written, input.size() - written);
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        return put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// Reads what the pipe holds now; false once it is closed at the other end.
bool read_available(int fd, std::string& output) {
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Its exit code once it ends within `wait`; a child that can no longer be waited for counts as
// ended, with an exit code no program gives.
constexpr const char* worker_of_variable = "VARNEL_WORKER_OF";

std::string whole_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds wait) {
    constexpr int unknown_exit = 256;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return exit_code_of(status);
        if (ended < 0 && errno != EINTR) return unknown_exit;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<ProcessActivity> process_activity(pid_t pid) {
    const std::vector<std::string> fields = process_state_fields("/proc/" + std::to_string(pid) + "/stat");
    // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
    if (fields.size() < 13) return std::nullopt;
    ProcessActivity activity;
    activity.processor_ticks = number_or_zero(fields[11]) + number_or_zero(fields[12]);
    activity.transferred = transferred_bytes(pid);
    activity.running = any_thread_running(pid);
    return activity;
}

base::Result<WorkerProcessEnd, std::string> run_worker_process(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& environment,
                                                               const std::string& input,
                                                               const WorkerProcessWatch& watch) {
    if (argv.empty()) return std::string(std::strerror(ENOENT));
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    if (::pipe2(in.data(), O_CLOEXEC) != 0) return std::string(std::strerror(errno));
    if (::pipe2(out.data(), O_CLOEXEC) != 0) {
        const int error = errno;
        close_if_open(in[0]);
        close_if_open(in[1]);
        return std::string(std::strerror(error));
    }
    std::vector<std::string> worker_environment;
    for (const std::string& entry : environment) {
        if (!entry.starts_with(std::string(worker_of_variable) + "=")) worker_environment.push_back(entry);
    }
    worker_environment.push_back(std::string(worker_of_variable) + "=" + std::to_string(::getpid()));
    StartSetup setup;
    setup.standard_input = in[0];
    setup.standard_output = out[1];
    base::Result<pid_t, std::string> started = start_program(argv.front(), argv, worker_environment, setup);
    close_if_open(in[0]);
    close_if_open(out[1]);
    if (!started) {
        close_if_open(in[1]);
        close_if_open(out[0]);
        return std::move(started).error();
    }
    const pid_t pid = *started;
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

    WorkerProcessEnd end;
    std::size_t written = 0;
    if (input.empty()) close_if_open(in[1]);
    auto next_look = Clock::now() + watch.look_every;
    for (;;) {
        if (out[0] < 0) {
            // It closed its output: it is ending, or has ended.
            if (std::optional<int> code = exit_within(pid, watch.look_every)) {
                end.exit_code = code;
                break;
            }
        } else {
            std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{in[1], POLLOUT, 0}};
            const int pause = static_cast<int>(
                std::max<std::chrono::milliseconds::rep>(
                    0,
                    std::chrono::duration_cast<std::chrono::milliseconds>(next_look - Clock::now()).count()) +
                1);
            if (::poll(fds.data(), in[1] >= 0 ? 2 : 1, pause) < 0 && errno != EINTR) {
                // Nothing more can be read from it: it is stopped rather than waited on blind.
                ::kill(pid, SIGKILL);
                end.killed = true;
                end.exit_code = exit_within(pid, watch.kill_wait);
                break;
            }
            if (fds[0].revents != 0 && !read_available(out[0], end.output)) close_if_open(out[0]);
            if (in[1] >= 0 && fds[1].revents != 0) {
                if (!write_available(in[1], input, written) || written == input.size()) close_if_open(in[1]);
            }
        }
        if (Clock::now() < next_look) continue;
        next_look = Clock::now() + watch.look_every;
        if (watch.stop_now && watch.stop_now(pid)) {
            ::kill(pid, SIGKILL);
            end.killed = true;
            end.exit_code = exit_within(pid, watch.kill_wait);
            break;
        }
    }
    close_if_open(in[1]);
    close_if_open(out[0]);
    if (!end.exit_code) reap_in_background(pid);
    return end;
}

std::vector<std::string> this_programs_processes() {
    // The program is this process, or the one this worker works for while that one lives (a
    // worker whose program has ended was adopted by another process, and is on its own).
    const char* worker_of = std::getenv(worker_of_variable);
    const std::string self = std::to_string(::getpid());
    const std::string parent = std::to_string(::getppid());
    const std::string program = worker_of != nullptr && parent == worker_of ? parent : self;
    std::vector<std::string> ours{self};
    if (program != self) ours.push_back(program);
    // Its workers: children of its threads started with the program's id in their environment.
    const std::string mark = std::string(worker_of_variable) + "=" + program;
    const std::string tasks = "/proc/" + program + "/task";
    DIR* threads = ::opendir(tasks.c_str());
    if (threads == nullptr) return ours;
    while (dirent* thread = ::readdir(threads)) {
        if (thread->d_name[0] == '.') continue;
        std::istringstream children(whole_file(tasks + "/" + thread->d_name + "/children"));
        for (std::string child; children >> child;) {
            if (child == self) continue;
            const std::string environment = whole_file("/proc/" + child + "/environ");
            for (std::size_t at = 0; at < environment.size();) {
                const std::size_t end = std::min(environment.find('\0', at), environment.size());
                if (environment.compare(at, end - at, mark) == 0) {
                    ours.push_back(child);
                    break;
                }
                at = end + 1;
            }
        }
    }
    ::closedir(threads);
    return ours;
}

}  // namespace varnel::platform
