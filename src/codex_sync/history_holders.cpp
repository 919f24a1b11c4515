#include "codex_sync/history_holders.hpp"

#include <fmt/format.h>

#include <string>

#include "codex_sync/history_database.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "codex_sync/workspace_recovery.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

std::vector<platform::FileHolder> find_history_holders(const fs::path& codex_home,
                                                       const fs::path& proc_root) {
    platform::WatchedFiles watched;
    std::vector<const char*> databases(std::begin(history_database_names), std::end(history_database_names));
    databases.push_back(thread_history_database_name);
    for (const char* name : databases) {
        const fs::path database = codex_home / name;
        watched.files.push_back(database);
        for (std::string_view ending : database_companion_suffixes)
            watched.files.push_back(fs::path(database.native() + std::string(ending)));
    }
    watched.files.push_back(codex_home / global_state_name);
    watched.folders = {codex_home / "sessions", codex_home / "archived_sessions"};
    return platform::find_file_holders(watched, proc_root);
}

bool is_codex_program(std::string_view program) {
    const std::string name = util::ascii_lower(program);
    // The command name is cut at 15 characters: "codex-app-server" reads "codex-app-serve".
    return name == "codex" || name == "openai codex" || name.starts_with("codex-") ||
           name.starts_with("codex_");
}

base::Status refuse_held_history_files(const fs::path& codex_home, HistoryChange change,
                                       const fs::path& proc_root) {
    const std::vector<platform::FileHolder> holders = find_history_holders(codex_home, proc_root);
    if (holders.empty()) return {};
    const platform::FileHolder& first = holders.front();
    // Asking to close Codex when another program holds the file would send the user to the wrong one.
    const bool codex = is_codex_program(first.program);
    const std::string file = util::shown_path(first.file);
    if (change == HistoryChange::restore) {
        if (codex)
            return base::tool_failure(
                fmt::format("{} (process {}) has {} open. Close Codex, then restore again.", first.program,
                            first.pid, file));
        return base::tool_failure(
            fmt::format("{} (process {}) has {} open. Close that program, then restore again.", first.program,
                        first.pid, file));
    }
    if (codex)
        return base::tool_failure(
            fmt::format("{} (process {}) has {} open. Close Codex, then synchronize again.", first.program,
                        first.pid, file));
    return base::tool_failure(
        fmt::format("{} (process {}) has {} open. Close that program, then synchronize again.", first.program,
                    first.pid, file));
}

}  // namespace varnel::codex_sync
