#pragma once

// Hands an address to the desktop's opener (xdg-open) and reports what became of it.

#include <chrono>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::platform {

// How long the opener may take to say whether it opened the address. An opener that starts the
// browser itself only returns once the browser ends; one still running after this counts as opened.
inline constexpr std::chrono::milliseconds opener_wait{5000};

// The `stage` of a command error that says the address could not be handed to the browser, so
// the page can offer the address itself instead of the opener's failure.
inline constexpr const char* opener_failure_stage = "open_browser";

// "toolOperationFailed" with the opener's failure text and the stage above.
base::CommandError opener_failure(std::string message);

// Starts xdg-open with the address as its one argument (no shell) and the given environment
// ("NAME=value" texts), and waits up to `wait` for its exit status. Fails with "Failed to start
// xdg-open: {reason}" or "xdg-open failed with exit code {code}"; the opener's own output is never
// part of the text.
base::TextStatus open_with_desktop(const std::string& address, const std::vector<std::string>& environment,
                                   std::chrono::milliseconds wait = opener_wait);

}  // namespace varnel::platform
