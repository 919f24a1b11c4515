#pragma once

// Starting other programs: always with an argument vector through posix_spawn, never through a
// shell, so no argument can change what is run. The environment is given by the caller (the
// program's own, ProcessEnvironment); our open files are not passed on.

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

// Starts `argv[0]` in `working_directory` and does not wait for it (it is reaped in the
// background). The error is the system's text.
base::Result<int, std::string> spawn_in_directory(const std::vector<std::string>& argv,
                                                  const std::filesystem::path& working_directory,
                                                  const std::vector<std::string>& environment);

// Starts `argv[0]` (looked up on the environment's PATH, no shell, standard input from /dev/null)
// and waits up to `wait` for it to end: its exit code (128 + the signal when killed), or none when
// it is still running then, in which case it is reaped in the background. The error is the
// system's text.
base::Result<std::optional<int>, std::string> run_for_a_while(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& environment,
                                                              std::chrono::milliseconds wait);

}  // namespace varnel::platform
