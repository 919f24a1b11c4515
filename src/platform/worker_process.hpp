#pragma once

// A program started to do work this process must be able to walk away from: it reads its request
// on its standard input, answers on its standard output, and is killed when the caller says so. A
// killed program does nothing more, but one waiting on a file system that never answers may live
// on until that wait ends; only then does the kernel free what it holds (its locks among them).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::platform {

// What the kernel shows of a process's progress: its processor time, how much it read and wrote
// (through any file), and whether a thread of it is running or ready to run.
struct ProcessActivity {
    std::uint64_t processor_ticks = 0;
    std::uint64_t transferred = 0;
    bool running = false;
    bool operator==(const ProcessActivity&) const = default;
};

// None once the process is gone or cannot be read.
std::optional<ProcessActivity> process_activity(pid_t pid);

struct WorkerProcessEnd {
    std::string output;            // all it wrote to its standard output
    std::optional<int> exit_code;  // 128 + the signal when killed; none when it had not ended
    bool killed = false;           // `stop_now` said so (or its output could no longer be read)
};

struct WorkerProcessWatch {
    // Asked every `look_every` while the program runs; true kills it.
    std::function<bool(pid_t)> stop_now;
    std::chrono::milliseconds look_every{500};
    // How long a killed program is waited for before it is left to end on its own.
    std::chrono::milliseconds kill_wait{2000};
};

// Starts `argv` (its first entry a path), writes `input` to its standard input and closes it, and
// reads its standard output until it ends or `watch` kills it; its standard error is ours. It is
// told it works for this process (see this_programs_processes). The error is the system's text
// when it cannot be started.
base::Result<WorkerProcessEnd, std::string> run_worker_process(const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& environment,
                                                               const std::string& input,
                                                               const WorkerProcessWatch& watch);

// The ids of this program's own processes: this one, the process it works for when it is a worker,
// and that program's workers (run_worker_process marks them).
std::vector<std::string> this_programs_processes();

}  // namespace varnel::platform
