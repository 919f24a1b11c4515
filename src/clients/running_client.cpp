/*
 * Asks for a process count for each executable name of the install pattern and stops at the first
 * name that has one.
 */
#include "clients/running_client.hpp"

#include <string>

#include "clients/install_search.hpp"
#include "platform/process_names.hpp"

namespace varnel::clients {

bool is_codex_desktop_running(const std::filesystem::path& proc_root) {
    for (const std::string& name : codex_desktop_install_pattern().executable_names) {
        if (platform::count_processes_named(name, proc_root) > 0) return true;
    }
    return false;
}

}  // namespace varnel::clients
