#pragma once

// The one place this program starts another. The child gets the open-file limit the session gave
// us (session_open_file_limit), not the raised one, which posix_spawn cannot set: so it is forked
// and sets up before exec with system calls alone, as posix_spawn's own child would.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::platform {

// What the started program gets in place of ours, set up in this order.
struct StartSetup {
    bool input_from_null = true;  // standard input from /dev/null, or ours
    int standard_input = -1;      // our descriptor that becomes its standard input, before the above
    int standard_output = -1;     // our descriptor that becomes its standard output, or ours
    int standard_error = -1;      // likewise for its standard error
    std::optional<std::filesystem::path> working_directory;  // or ours
    // Our descriptor that becomes its descriptor 3 (kept_descriptor_number), or none.
    int kept_descriptor = -1;
    // Killed when the thread that started it ends (with this process, say); one whose starter had
    // already ended by then ends at once instead.
    bool end_with_starter = false;
};

inline constexpr int kept_descriptor_number = 3;

// Starts `executable` (a path: no lookup) with `argv` and `environment` ("NAME=value"), with none of
// our descriptors but its standard three, the hard open-file limit ours and the soft one the
// session's. Its pid; the system's text when it cannot be started (no such program or folder, not
// executable), known before this returns.
base::Result<pid_t, std::string> start_program(const std::string& executable,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& environment,
                                               const StartSetup& setup = {});

}  // namespace varnel::platform
