/*
 * Finds a program on the PATH of the environment it is given, starts it through start_program and
 * follows it in one of three ways: run to its end with both outputs captured, watched for a while
 * with the start of its standard error kept, or just waited for up to a limit. A child that
 * outlives its watch is handed to a detached thread that collects its exit, and a standard error
 * pipe still open then goes to another that keeps emptying it. A failed start comes back as the
 * system's text for the errno value.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/program_start.hpp"

namespace varnel::platform {
namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

// The first matching entry wins. For the name "PATH", "PATH=/bin" gives "/bin", "PATH=" gives an
// empty string rather than none, and "PATHEXT=x" is passed over because the character after the
// name is not "=".
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
    for (const std::string& entry : environment) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// The program as execve wants it: a name without "/" is looked up on the given PATH, the way a
// shell would, but against the environment the child gets rather than ours.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::string>& environment) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    // The default list stands in only for a PATH that is missing; one that is set but empty stays
    // empty and means the current folder.
    const std::string path = environment_value(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    // With "<=" an empty last piece is still tried: for "/bin:" the second round starts at 5, the
    // size, finds an empty folder and looks in ".", then start becomes 6 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        if (folder.empty()) folder = ".";
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Each end is set to -1 once closed, so a pipe with one end already closed, or a second call,
// closes no descriptor number twice.
void close_pipe(std::array<int, 2>& pipe) {
    for (int& fd : pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Reads both pipes until both are closed; a child filling one pipe never blocks on the other.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        // There is no time limit here: the wait lasts until the last holder of each write end has
        // closed it, which may be a process the child started itself.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come with data still in
            // the pipe, and only the read tells the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so a finished pipe no longer wakes the loop
                // while the other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

base::Result<CapturedProcess, std::string> run_captured(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment) {
    const std::optional<std::string> resolved = resolve_program(program, environment);
    if (!resolved) return system_text(ENOENT);
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return system_text(errno);
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        // Kept before close_pipe, whose close calls may change errno.
        const int error = errno;
        close_pipe(out_pipe);
        return system_text(error);
    }
    StartSetup setup;
    setup.standard_output = out_pipe[1];
    setup.standard_error = err_pipe[1];
    // The program sees the name as the caller gave it in argv[0], not the path it was found at.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    base::Result<pid_t, std::string> started = start_program(*resolved, argv, environment, setup);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Our copies of the write ends have to be gone before drain, or the pipes would never report
    // their end; -1 keeps close_pipe from closing numbers that another thread may have been given
    // since.
    out_pipe[1] = err_pipe[1] = -1;
    if (!started) {
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return std::move(started).error();
    }
    const pid_t pid = *started;
    CapturedProcess captured;
    // Reading comes before waitpid: a child blocked on a full pipe would never exit.
    drain(out_pipe[0], err_pipe[0], captured.standard_output, captured.standard_error);
    close_pipe(out_pipe);
    close_pipe(err_pipe);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        captured.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // As a shell reports it: 128 + the signal.
        captured.exit_code = 128 + WTERMSIG(status);
    }
    return captured;
}

namespace {

// Starts the program with no input and none of our descriptors but `error_fd` as its standard error
// when one is given; its pid.
base::Result<pid_t, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment,
                                                const std::filesystem::path* working_directory,
                                                int error_fd = -1) {
    if (argv.empty()) return system_text(ENOENT);
    const std::optional<std::string> resolved = resolve_program(argv.front(), environment);
    if (!resolved) return system_text(ENOENT);
    StartSetup setup;
    setup.standard_error = error_fd;
    if (working_directory != nullptr) setup.working_directory = *working_directory;
    return start_program(*resolved, argv, environment, setup);
}

// Reads what the pipe holds now without waiting, keeping what fits under `limit`; false once the
// pipe is closed at the other end.
bool read_available(int fd, std::string& kept, std::size_t limit) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            // With a limit of 10 and 8 bytes kept, a read of 5 adds 2 and drops 3. Reading goes on
            // at room 0, so the pipe is still emptied.
            const std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
            kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Needs a non-blocking descriptor. "Nothing there now" means still open; an end of file or
        // any other error counts as closed.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Reads the pipe to its end and drops what comes, then closes it: a program that lives on writes
// to its standard error as freely as before.
void drain_in_background(int fd) {
    // The thread owns the descriptor from here. It is made blocking again, since a read finding
    // the pipe empty would otherwise fail with EAGAIN, end the loop and close the pipe under a
    // program still writing.
    std::thread([fd] {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            break;
        }
        ::close(fd);
    }).detach();
}

}  // namespace

// Takes over the wait for this pid: the caller must not wait for it afterwards.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Expects the status of a child that has ended: an exit with 3 gives 3, a kill by signal 9 gives
// 137.
int exit_code_of(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

base::Result<WatchedStart, std::string> start_in_directory(const std::vector<std::string>& argv,
                                                           const std::filesystem::path& working_directory,
                                                           const std::vector<std::string>& environment,
                                                           std::chrono::milliseconds watch,
                                                           std::size_t error_limit) {
    std::array<int, 2> err_pipe{-1, -1};
    if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return system_text(errno);
    base::Result<pid_t, std::string> started =
        start_detached(argv, environment, &working_directory, err_pipe[1]);
    ::close(err_pipe[1]);
    const int fd = err_pipe[0];
    if (!started) {
        ::close(fd);
        return std::move(started).error();
    }
    const pid_t pid = *started;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    WatchedStart watched;
    bool pipe_open = true;
    const auto deadline = std::chrono::steady_clock::now() + watch;
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so even a watch of zero looks once.
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            watched.exit_code = exit_code_of(status);
            break;
        }
        // Not ours to wait for after all (its exit is collected elsewhere): it counts as running.
        if (ended < 0 && errno != EINTR) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast drops the fraction, so the added 1 keeps the last pause from being 0 and the
        // loop from spinning: 0.4 ms left gives 1, 5 ms gives 6, 100 ms gives 20.
        const int pause = static_cast<int>(std::min<std::chrono::milliseconds::rep>(20, left.count() + 1));
        if (pipe_open) {
            // The poll is also the pause, cut short when output arrives. Once the pipe is closed
            // it would return at once every time, hence the plain sleep in the other branch.
            pollfd polled{fd, POLLIN, 0};
            if (::poll(&polled, 1, pause) > 0)
                pipe_open = read_available(fd, watched.standard_error, error_limit);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    // Picks up what was written between the last poll and the exit or the deadline.
    if (pipe_open) pipe_open = read_available(fd, watched.standard_error, error_limit);
    // A program it started may hold the pipe after it has ended; that one runs on undisturbed too.
    if (pipe_open) {
        drain_in_background(fd);
    } else {
        ::close(fd);
    }
    // Without an exit code the pid has not been collected here; with one it has, and the system
    // may already have given the number to another process.
    if (!watched.exit_code) reap_in_background(pid);
    return watched;
}

base::Result<std::optional<int>, std::string> run_for_a_while(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& environment,
                                                              std::chrono::milliseconds wait) {
    base::Result<pid_t, std::string> started = start_detached(argv, environment, nullptr);
    if (!started) return std::move(started).error();
    const pid_t pid = *started;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return std::optional<int>(exit_code_of(status));
        // Unlike in start_in_directory, a child that cannot be waited for is an error here, not a
        // running program.
        if (ended < 0 && errno != EINTR) return system_text(errno);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reap_in_background(pid);
    // A success holding no exit code: the program was started and still runs.
    return std::optional<int>();
}

}  // namespace varnel::platform
