/*
 * Runs xdg-open on an address and reduces the outcome to a text status, whose failure text
 * opener_failure can wrap as a command error.
 */
#include "platform/desktop_opener.hpp"

#include <fmt/format.h>

#include "platform/child_process.hpp"

namespace varnel::platform {

base::CommandError opener_failure(std::string message) {
    base::CommandError error = base::tool_failure(std::move(message));
    error.stage = opener_failure_stage;
    return error;
}

base::TextStatus open_with_desktop(const std::string& address, const std::vector<std::string>& environment,
                                   std::chrono::milliseconds wait) {
    base::Result<std::optional<int>, std::string> ran =
        run_for_a_while({"xdg-open", address}, environment, wait);
    if (!ran) return fmt::format("Failed to start xdg-open: {}", ran.error());
    // The outer result is checked above, so only the optional remains: empty (no exit status
    // within the wait) falls through to success, while a status of 3 gives "xdg-open failed with
    // exit code 3".
    if (ran->has_value() && **ran != 0) return fmt::format("xdg-open failed with exit code {}", **ran);
    return {};
}

}  // namespace varnel::platform
