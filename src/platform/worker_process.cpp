#include "platform/worker_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "base/place_report.hpp"
#include "platform/answering_file_system.hpp"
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
// may be closed to us (then the threads' own counts tell).
std::uint64_t transferred_bytes(const std::string& process) {
    std::ifstream io(process + "/io");
    std::uint64_t total = 0;
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:" || name == "wchar:" || name == "syscr:" || name == "syscw:") total += value;
    }
    return total;
}

// How often a thread was switched out (it waited, or another took its processor): a thread woken
// by an answer of its file system moves this, one that waits for ever does not.
std::uint64_t switches_of(const std::string& thread) {
    std::ifstream status(thread + "/status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
            total += number_or_zero(line.substr(line.find(':') + 1));
    }
    return total;
}

// What the kernel shows of one thread: whether it runs, is stopped, and how far it has moved.
struct ThreadState {
    pid_t id = 0;
    char state = '?';
    std::uint64_t moves = 0;  // processor ticks and switches: changes whenever it does anything
};

std::vector<ThreadState> threads_of(pid_t pid) {
    std::vector<ThreadState> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return threads;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::string thread = tasks + "/" + entry->d_name;
        const std::vector<std::string> fields = process_state_fields(thread + "/stat");
        // utime and stime are the 14th and 15th fields of the line, the 12th and 13th after the name.
        if (fields.size() < 13 || fields[0].empty()) continue;
        threads.push_back(
            ThreadState{static_cast<pid_t>(number_or_zero(entry->d_name)), fields[0][0],
                        number_or_zero(fields[11]) + number_or_zero(fields[12]) + switches_of(thread)});
    }
    ::closedir(folder);
    return threads;
}

// The path a system call names: its argument `index` read from the waiting process's memory, or,
// for a call that names a descriptor, what that descriptor opens (as procfs names it, without
// asking its file system); a path relative to a folder descriptor is joined to that folder.
std::string descriptor_path(const std::string& process, std::uint64_t fd) {
    if (static_cast<std::int64_t>(fd) == AT_FDCWD) return {};
    char target[4096];
    const std::string link = process + "/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || target[0] != '/') return {};
    return std::string(target, static_cast<std::size_t>(length));
}

std::string path_in_memory(pid_t pid, std::uint64_t address) {
    if (address == 0) return {};
    char text[4096];
    iovec local{text, sizeof text - 1};
    iovec remote{reinterpret_cast<void*>(address), sizeof text - 1};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got <= 0) {
        // The text may end near the end of its page: read up to that end.
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        remote.iov_len = local.iov_len =
            std::min(sizeof text - 1, page - static_cast<std::size_t>(address % page));
        got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got <= 0) return {};
    }
    return std::string(text, ::strnlen(text, static_cast<std::size_t>(got)));
}

struct CallShape {
    long number;
    int descriptor;  // the argument holding a descriptor, or -1
    int path;        // the argument holding a path, or -1
};

// The calls a thread waits on a file system in, with where each names its place.
constexpr CallShape file_calls[] = {
#ifdef SYS_open
    {SYS_open, -1, 0},
#endif
#ifdef SYS_stat
    {SYS_stat, -1, 0},
#endif
#ifdef SYS_lstat
    {SYS_lstat, -1, 0},
#endif
#ifdef SYS_access
    {SYS_access, -1, 0},
#endif
#ifdef SYS_mkdir
    {SYS_mkdir, -1, 0},
#endif
#ifdef SYS_unlink
    {SYS_unlink, -1, 0},
#endif
#ifdef SYS_rename
    {SYS_rename, -1, 0},
#endif
#ifdef SYS_readlink
    {SYS_readlink, -1, 0},
#endif
#ifdef SYS_newfstatat
    {SYS_newfstatat, 0, 1},
#endif
    {SYS_openat, 0, 1},      {SYS_statx, 0, 1},
    {SYS_faccessat, 0, 1},   {SYS_mkdirat, 0, 1},
    {SYS_unlinkat, 0, 1},    {SYS_renameat2, 0, 1},
    {SYS_readlinkat, 0, 1},  {SYS_statfs, -1, 0},
    {SYS_getdents64, 0, -1}, {SYS_read, 0, -1},
    {SYS_pread64, 0, -1},    {SYS_write, 0, -1},
    {SYS_pwrite64, 0, -1},   {SYS_fsync, 0, -1},
    {SYS_fdatasync, 0, -1},  {SYS_fstat, 0, -1},
    {SYS_fstatfs, 0, -1},    {SYS_flock, 0, -1},
    {SYS_fcntl, 0, -1},      {SYS_ftruncate, 0, -1},
    {SYS_close, 0, -1},      {SYS_copy_file_range, 0, -1},
    {SYS_sendfile, 1, -1},
};

// Where one thread of `pid` waits, from the system call it is in (/proc/…/syscall: the number
// and the arguments in hexadecimal); empty when it is in none that names a place.
std::string place_of_waiting_call(pid_t pid, pid_t thread) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::ifstream call(process + "/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    if (!(call >> number) || number < 0) return {};
    std::uint64_t arguments[6] = {};
    for (std::uint64_t& argument : arguments) {
        std::string text;
        if (!(call >> text)) return {};
        argument = std::strtoull(text.c_str(), nullptr, 16);
    }
    for (const CallShape& shape : file_calls) {
        if (shape.number != number) continue;
        const std::string folder =
            shape.descriptor >= 0 ? descriptor_path(process, arguments[shape.descriptor]) : "";
        if (shape.path < 0) return folder;
        const std::string path = path_in_memory(pid, arguments[shape.path]);
        if (path.empty() || path.front() == '/' || folder.empty()) return path;
        return folder + "/" + path;
    }
    return {};
}

// Where a worker that said nothing waits: the first of its threads in a call that names a place.
// Read from a thread that can be left behind: reading another process's memory waits while it
// is changing its maps.
std::string place_of_waiting_threads(pid_t pid, const std::vector<pid_t>& threads) {
    return answer_within_bound<std::string>(
               [pid, threads] {
                   for (pid_t thread : threads)
                       if (std::string place = place_of_waiting_call(pid, thread); !place.empty())
                           return place;
                   return std::string();
               },
               std::chrono::milliseconds(1000))
        .value_or(std::string());
}

// The page the worker says where it is on, shared with it through a memory file.
class PlacePageOfWorker {
public:
    PlacePageOfWorker() {
        fd_ = ::memfd_create("varnel-places", MFD_CLOEXEC);
        if (fd_ < 0) return;
        if (::ftruncate(fd_, sizeof(base::PlacePage)) != 0) return;
        void* mapped = ::mmap(nullptr, sizeof(base::PlacePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped != MAP_FAILED) page_ = static_cast<base::PlacePage*>(mapped);
    }
    PlacePageOfWorker(const PlacePageOfWorker&) = delete;
    PlacePageOfWorker& operator=(const PlacePageOfWorker&) = delete;
    ~PlacePageOfWorker() {
        if (page_ != nullptr) ::munmap(page_, sizeof(base::PlacePage));
        close_descriptor();
    }

    // For the worker to map; -1 when there is no page.
    int descriptor() const { return page_ != nullptr ? fd_ : -1; }
    void close_descriptor() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const base::PlacePage* page() const { return page_; }

private:
    int fd_ = -1;
    base::PlacePage* page_ = nullptr;
};

// One thread's slot as it stood at one moment: read again while the thread was writing it.
struct SaidPlace {
    pid_t thread = 0;
    std::uint64_t step_number = 0;
    std::string step;
    std::string path;
};

std::optional<SaidPlace> read_slot(const base::PlaceSlot& slot) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint32_t before = slot.writes.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        if (slot.in_step.load() == 0) return std::nullopt;
        SaidPlace said;
        said.thread = slot.thread.load();
        said.step_number = slot.steps_begun.load();
        char step[sizeof slot.step];
        char path[sizeof slot.path];
        std::memcpy(step, slot.step, sizeof step);
        std::memcpy(path, slot.path, sizeof path);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.writes.load(std::memory_order_acquire) != before) continue;
        step[sizeof step - 1] = '\0';
        path[sizeof path - 1] = '\0';
        said.step = step;
        said.path = path;
        return said;
    }
    return std::nullopt;
}

// The rule that ends a worker that no longer moves, wherever it waits: looked at every
// `look_every`, it compares what the kernel shows of the worker's threads and what the worker
// said on its page with the look before.
class StallRule {
public:
    StallRule(const WorkerProcessWatch& watch, const base::PlacePage* page)
        : watch_(watch), page_(page), started_(Clock::now()), still_since_(started_) {}

    // Why the worker is to be killed now, if it is; where() then says where it was.
    WorkerStop look(pid_t pid) {
        const auto now = Clock::now();
        const std::vector<ThreadState> threads = threads_of(pid);
        const std::vector<SaidPlace> said = places_said();
        std::uint64_t moves = transferred_bytes("/proc/" + std::to_string(pid));
        bool running = false;
        bool suspended = !threads.empty();
        for (const ThreadState& thread : threads) {
            moves += thread.moves;
            running = running || thread.state == 'R';
            suspended = suspended && (thread.state == 'T' || thread.state == 't');
        }
        if (page_ != nullptr) moves += page_->steps_ended.load();
        if (running || moves != moves_) still_since_ = now;
        moves_ = moves;
        const std::optional<SaidPlace> held = longest_held_step(threads, said, now);
        if (now - started_ >= watch_.overall_bound) {
            where_ = held;
            return WorkerStop::overran;
        }
        if (now - still_since_ >= watch_.stall_bound) {
            if (suspended) {
                locate(pid, threads, held ? held : oldest_said(said));
                return WorkerStop::suspended;
            }
            if (!is_disk_wait(pid, threads, held ? held : oldest_said(said))) return WorkerStop::stalled;
            still_since_ = now;
        }
        // One thread held in one step past the bound stops the worker even while others move.
        if (held && now - step_since_[held->thread].since >= watch_.stall_bound) {
            const auto thread = std::find_if(threads.begin(), threads.end(), [&](const ThreadState& state) {
                return state.id == held->thread;
            });
            if (!is_disk_wait(pid, {*thread}, held)) return WorkerStop::stalled;
            step_since_[held->thread].since = now;
        }
        return WorkerStop::none;
    }

    const std::optional<SaidPlace>& where() const { return where_; }

private:
    struct StepSeen {
        std::uint64_t step_number = 0;
        std::uint64_t moves = 0;
        Clock::time_point since;
    };

    std::vector<SaidPlace> places_said() const {
        std::vector<SaidPlace> said;
        if (page_ == nullptr) return said;
        for (const base::PlaceSlot& slot : page_->slots) {
            if (slot.thread.load() == 0) continue;
            if (std::optional<SaidPlace> place = read_slot(slot)) said.push_back(std::move(*place));
        }
        return said;
    }

    // The step a thread has been in without moving for the longest, if any.
    std::optional<SaidPlace> longest_held_step(const std::vector<ThreadState>& threads,
                                               const std::vector<SaidPlace>& said, Clock::time_point now) {
        std::optional<SaidPlace> longest;
        Clock::time_point longest_since = now;
        std::map<pid_t, StepSeen> seen;
        for (const SaidPlace& place : said) {
            const auto thread = std::find_if(threads.begin(), threads.end(), [&](const ThreadState& state) {
                return state.id == place.thread;
            });
            if (thread == threads.end()) continue;
            StepSeen step{place.step_number, thread->moves, now};
            const auto before = step_since_.find(place.thread);
            if (before != step_since_.end() && before->second.step_number == step.step_number &&
                before->second.moves == step.moves && thread->state != 'R')
                step.since = before->second.since;
            seen[place.thread] = step;
            if (step.since < longest_since) {
                longest_since = step.since;
                longest = place;
            }
        }
        step_since_ = std::move(seen);
        return longest;
    }

    // Where a stalled worker waits: where the kernel shows the threads in a call that names a place
    // (the place it said may be a file whose step waits on another, a wait it did not say), else
    // where it said.
    void locate(pid_t pid, const std::vector<ThreadState>& threads, const std::optional<SaidPlace>& said) {
        where_ = said;
        std::vector<pid_t> ids;
        for (const ThreadState& thread : threads) ids.push_back(thread.id);
        std::string path = place_of_waiting_threads(pid, ids);
        if (path.empty()) return;
        if (!where_) where_.emplace();
        where_->path = std::move(path);
    }

    // Locates the wait of `threads`, and tells whether it is one a disk the kernel keeps will end (a
    // flush on a slow or busy disk: a thread in uninterruptible sleep on such a file system), which
    // is waited out; a network or FUSE mount, a FIFO, a wait nobody can place are not.
    bool is_disk_wait(pid_t pid, const std::vector<ThreadState>& threads,
                      const std::optional<SaidPlace>& said) {
        locate(pid, threads, said);
        const bool uninterruptible = std::any_of(
            threads.begin(), threads.end(), [](const ThreadState& thread) { return thread.state == 'D'; });
        return uninterruptible && where_ && !where_->path.empty() && where_->path.front() == '/' &&
               !may_wait_on_file_system(where_->path);
    }

    static std::optional<SaidPlace> oldest_said(const std::vector<SaidPlace>& said) {
        const auto oldest = std::min_element(
            said.begin(), said.end(),
            [](const SaidPlace& a, const SaidPlace& b) { return a.step_number < b.step_number; });
        if (oldest == said.end()) return std::nullopt;
        return *oldest;
    }
    const WorkerProcessWatch& watch_;
    const base::PlacePage* page_;
    Clock::time_point started_;
    Clock::time_point still_since_;
    std::uint64_t moves_ = 0;
    std::map<pid_t, StepSeen> step_since_;
    std::optional<SaidPlace> where_;
};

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
    PlacePageOfWorker places;
    StartSetup setup;
    setup.standard_input = in[0];
    setup.standard_output = out[1];
    setup.kept_descriptor = places.descriptor();
    setup.end_with_starter = true;
    if (places.descriptor() >= 0)
        worker_environment.push_back(std::string(base::place_page_variable) + "=" +
                                     std::to_string(kept_descriptor_number));
    base::Result<pid_t, std::string> started = start_program(argv.front(), argv, worker_environment, setup);
    close_if_open(in[0]);
    close_if_open(out[1]);
    places.close_descriptor();
    if (!started) {
        close_if_open(in[1]);
        close_if_open(out[0]);
        return std::move(started).error();
    }
    const pid_t pid = *started;
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

    WorkerProcessEnd end;
    StallRule rule(watch, places.page());
    const auto kill_it = [&](WorkerStop why) {
        ::kill(pid, SIGKILL);
        end.killed = true;
        end.stop = why;
        if (rule.where()) {
            end.step = rule.where()->step;
            end.place = rule.where()->path;
        }
        end.exit_code = exit_within(pid, watch.kill_wait);
    };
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
                kill_it(WorkerStop::asked);
                break;
            }
            if (fds[0].revents != 0 && !read_available(out[0], end.output)) close_if_open(out[0]);
            if (in[1] >= 0 && fds[1].revents != 0) {
                if (!write_available(in[1], input, written) || written == input.size()) close_if_open(in[1]);
            }
        }
        if (Clock::now() < next_look) continue;
        next_look = Clock::now() + watch.look_every;
        if (const WorkerStop why = rule.look(pid); why != WorkerStop::none) {
            kill_it(why);
            break;
        }
        if (watch.stop_now && watch.stop_now(pid)) {
            kill_it(WorkerStop::asked);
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
            // Read from a thread that can be left behind: reading it waits while the child waits in a
            // page fault (on a file of a hung mount, say).
            const std::optional<std::string> read = answer_within_bound<std::string>(
                [path = "/proc/" + child + "/environ"] { return whole_file(path); },
                file_system_answer_bound);
            if (!read) continue;
            const std::string& environment = *read;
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
