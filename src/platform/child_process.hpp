#pragma once

// Starting other programs: always with an argument vector (start_program), never through a shell,
// so no argument can change what is run. The environment is given by the caller (the program's
// own, ProcessEnvironment); our open files and our raised open-file limit are not passed on.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::platform {

struct CapturedProcess {
    int exit_code = 0;
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` (looked up on the PATH of `environment` when it has no "/") with `arguments`,
// no standard input, and waits for it while reading both outputs in full. The error is the
// system's text when the program cannot be started.
base::Result<CapturedProcess, std::string> run_captured(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment);

// How a started program fared while it was watched: its exit code when it ended by then (128 + the
// signal when killed), and the start of what it wrote to standard error.
struct WatchedStart {
    std::optional<int> exit_code;
    std::string standard_error;
};

// Starts `argv[0]` in `working_directory` and watches it for `watch`, keeping at most `error_limit`
// bytes of its standard error. A program still running then runs on: it is reaped in the
// background, and what it writes to standard error later is read and dropped, so it never blocks
// on a full pipe. The error is the system's text.
base::Result<WatchedStart, std::string> start_in_directory(const std::vector<std::string>& argv,
                                                           const std::filesystem::path& working_directory,
                                                           const std::vector<std::string>& environment,
                                                           std::chrono::milliseconds watch,
                                                           std::size_t error_limit);

// Starts `argv[0]` (looked up on the environment's PATH, no shell, standard input from /dev/null)
// and waits up to `wait` for it to end: its exit code (128 + the signal when killed), or none when
// it is still running then, in which case it is reaped in the background. The error is the
// system's text.
base::Result<std::optional<int>, std::string> run_for_a_while(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& environment,
                                                              std::chrono::milliseconds wait);

// Collects the child's exit whenever it comes, so it never lingers as a zombie.
void reap_in_background(pid_t pid);

// A wait status as a shell reports it: the exit code, or 128 + the signal that ended it.
int exit_code_of(int status);

}  // namespace varnel::platform
