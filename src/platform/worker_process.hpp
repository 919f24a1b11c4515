#pragma once

// A program started to do work this process must be able to walk away from: it reads its request
// on its standard input, answers on its standard output, and is killed when the caller says so. A
// killed program does nothing more, but one waiting on a file system that never answers may live
// on until that wait ends; only then does the kernel free what it holds (its locks among them).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::platform {

// Why the watch ended a program.
enum class WorkerStop {
    none,
    stalled,    // its threads waited past the stall bound without a step done or any other move
    suspended,  // it was stopped (SIGSTOP, a debugger) and stayed so past the stall bound
    overran,    // it ran past the overall bound
    asked,      // `stop_now` said so, or its output could no longer be read
};

struct WorkerProcessEnd {
    std::string output;            // all it wrote to its standard output
    std::optional<int> exit_code;  // 128 + the signal when killed; none when it had not ended
    bool killed = false;           // the watch killed it
    WorkerStop stop = WorkerStop::none;
    // Where it was when it was killed, as it said (see base::PlaceStep): the step and the path it
    // waited on the longest; empty when it was in no step it said.
    std::string step;
    std::filesystem::path place;
};

struct WorkerProcessWatch {
    // How long the program may go with every thread waiting in the kernel and no step ended (or
    // stopped), or one thread in one step without moving, before it is killed. A step ended, a
    // thread woken or run, a byte read or written is progress: a slow file system is waited out.
    std::chrono::milliseconds stall_bound{5000};
    // How long it may run at all.
    std::chrono::milliseconds overall_bound{std::chrono::hours(2)};
    // Asked every `look_every` while the program runs; true kills it.
    std::function<bool(pid_t)> stop_now;
    std::chrono::milliseconds look_every{500};
    // How long a killed program is waited for before it is left to end on its own.
    std::chrono::milliseconds kill_wait{2000};
};

// Starts `argv` (its first entry a path), writes `input` to its standard input and closes it, and
// reads its standard output until it ends or `watch` kills it; its standard error is ours. It is
// told it works for this process (see this_programs_processes), is given a page to say where it is
// on (base::attach_place_page), and is killed when this process ends. The error is the system's
// text when it cannot be started.
base::Result<WorkerProcessEnd, std::string> run_worker_process(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& environment,
                                                               const std::string& input,
                                                               const WorkerProcessWatch& watch);

// The ids of this program's own processes: this one, the process it works for when it is a worker,
// and that program's workers (run_worker_process marks them). A child whose environment does not
// answer within file_system_answer_bound (it waits in a page fault on a hung mount, say) is not
// taken as a worker.
std::vector<std::string> this_programs_processes();

}  // namespace varnel::platform
