/*
 * Builds the list of folders the history commands depend on and turns the first one reported as
 * silent into an error, so a caller can stop before touching any of them.
 */
#include "codex_sync/answering_history_folders.hpp"

#include "codex_sync/management.hpp"
#include "platform/answering_file_system.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

std::vector<fs::path> history_folders(const fs::path& codex_home) {
    return {codex_home, codex_home / "sessions", codex_home / "archived_sessions",
            codex_home / "backups_state", history_backups_root(codex_home)};
}

base::Status refuse_unanswering_history_folders(const fs::path& codex_home) {
    // An empty result means success; otherwise only the first entry is named, even when several
    // folders are silent.
    const std::vector<fs::path> silent = platform::places_not_answering(history_folders(codex_home));
    if (silent.empty()) return {};
    return base::tool_failure(util::shown_path(silent.front()) +
                              " does not answer (its file system is not responding): nothing was read or "
                              "changed. Try again once it answers.");
}

}  // namespace varnel::codex_sync
