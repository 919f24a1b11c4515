#pragma once

// Whether a desktop client runs now, found as the purify finds CC Switch running: a process
// named as the client's program.

#include <filesystem>

namespace varnel::clients {

// A process under `proc_root` ("/proc" except in tests) named as one of ChatGPT Desktop's
// programs (codex_desktop_install_pattern's executable names). The command-line `codex` is
// another client and does not count.
bool is_codex_desktop_running(const std::filesystem::path& proc_root = "/proc");

}  // namespace varnel::clients
