#pragma once

// How many files this process may hold open at once. The soft limit most sessions start with
// (1024) is far below the hard one (often 524288) only because of select(); a program that
// never calls it is meant to raise its own soft limit.

#include <cstdint>
#include <optional>

namespace varnel::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; the soft limit in force afterwards. Never fails
// (a limit that cannot be raised stays as it was). The soft limit it raised is remembered for the
// programs this one starts.
std::uint64_t raise_open_file_limit();

// The soft RLIMIT_NOFILE in force before the last raise that changed it, which the programs this
// one starts get back: they may use select(), which fails on descriptors above 1024. None while it
// was never raised.
std::optional<std::uint64_t> session_open_file_limit();

// The soft RLIMIT_NOFILE now in force.
std::uint64_t open_file_limit();

// How many more descriptors this process may open: the soft limit less those open now (as
// /proc/self/fd lists them).
std::uint64_t free_file_descriptors();

}  // namespace varnel::platform
