#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "codex_sync/history_worker.hpp"
#include "command_table.hpp"
#include "platform/open_file_limit.hpp"
#include "shell/application.hpp"
#include "shell/embedded_files.hpp"
#include "util/allocator.hpp"
#include "util/database.hpp"

int main(int argc, char** argv) {
    varnel::util::limit_allocator_arenas();
    // A history sync holds one lock per conversation it changes: thousands of descriptors.
    varnel::platform::raise_open_file_limit();
    // Before any thread can open a database.
    varnel::util::install_sqlite_file_layer();
    // The program started again to do one piece of the Codex history's file work.
    if (argc == 2 && std::string_view(argv[1]) == varnel::codex_sync::history_worker_flag)
        return varnel::codex_sync::serve_history_request(std::cin, std::cout);
    varnel::shell::RunOptions options;
    options.args.assign(argv, argv + argc);
    options.ui_files = varnel::shell::embedded_ui_files();
    options.register_commands = varnel::register_subsystem_commands;
    options.startup_hooks = varnel::startup_hooks();
    // Our own file, even once an update has replaced the program on disk.
    options.history_worker_command = {"/proc/self/exe", varnel::codex_sync::history_worker_flag};
    return varnel::shell::run_application(std::move(options));
}
