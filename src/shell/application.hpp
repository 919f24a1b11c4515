#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "shell/embedded_files.hpp"

namespace varnel::shell {

struct RunOptions {
    // The process's command line, the program path first.
    std::vector<std::string> args;
    // The user interface to serve.
    FileTable ui_files;
    // Registers the commands of every subsystem besides the shell's own and the endpoints pair.
    std::function<void(app::CommandRegistry&)> register_commands;
    // What the start-up task calls into.
    app::StartupHooks startup_hooks;
    // The program and arguments that do the Codex history's file work in a process of their own.
    std::vector<std::string> history_worker_command;
};

// The whole program after main: one instance per user, the application state, the page server,
// the window and tray (or, headless, the one line with the page's address), the event loop.
// Returns the exit code; the tray's quit item and a restart end the process themselves.
int run_application(RunOptions options);

// Whether this start has no window: "--headless", no display, or a build without a GUI.
bool wants_headless(const std::vector<std::string>& args);

// "VarnelAI UI: http://127.0.0.1:<port>/#token=<token>".
std::string headless_line(std::uint16_t port, const std::string& token);

}  // namespace varnel::shell
