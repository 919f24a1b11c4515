/*
 * Decides whether a history sync or restore may go ahead, and words the refusal when it may not.
 * The paths to watch are gathered from the Codex home and handed to the platform's search for
 * processes that hold them. A holder found there leads to a refusal at once; with none, a second
 * search looks for an overlay mount that may show the same folder. Only when both find nothing
 * does the caller get a success.
 */
#include "codex_sync/history_holders.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "codex_sync/history_database.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "codex_sync/workspace_recovery.hpp"
#include "platform/overlay_places.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

std::vector<platform::FileHolder> find_history_holders(const fs::path& codex_home, const fs::path& proc_root,
                                                       std::vector<fs::path>* not_answering) {
    platform::WatchedFiles watched;
    std::vector<const char*> databases(std::begin(history_database_names), std::end(history_database_names));
    databases.push_back(thread_history_database_name);
    for (const char* name : databases) {
        // Each ending is joined to the file name as text, giving "state_5.sqlite-wal" beside
        // "state_5.sqlite"; joining with the path operator would name an entry below the database
        // instead.
        const fs::path database = codex_home / name;
        watched.files.push_back(database);
        for (std::string_view ending : database_companion_suffixes)
            watched.files.push_back(fs::path(database.native() + std::string(ending)));
    }
    watched.files.push_back(codex_home / global_state_name);
    // Session files are watched by folder, since their names are not known here, while the
    // databases and the global state are watched by exact path.
    watched.folders = {codex_home / "sessions", codex_home / "archived_sessions"};
    return platform::find_file_holders(watched, proc_root, not_answering);
}

// Letter case is ignored. A longer name needs a separator after "codex": "Codex-App-Serve"
// matches, "codexter" does not. The answer only chooses the wording of a refusal here; a holder
// that is not Codex blocks the change just the same.
bool is_codex_program(std::string_view program) {
    const std::string name = util::ascii_lower(program);
    // The command name is cut at 15 characters: "codex-app-server" reads "codex-app-serve".
    return name == "codex" || name == "openai codex" || name.starts_with("codex-") ||
           name.starts_with("codex_");
}

namespace {

// The kernel leaves what an overlay shows undefined once its folders change below it: a line
// written through it after a rename may land in the file set aside.
base::Status refuse_overlay_of_history(const fs::path& codex_home, HistoryChange change,
                                       const fs::path& proc_root) {
    const std::optional<platform::OverlayShowing> overlay =
        platform::find_overlay_showing({codex_home}, proc_root);
    // No overlay found is the one way to success in this function; each path below refuses.
    if (!overlay) return {};
    const std::string home = util::shown_path(codex_home);
    // Each text stands whole, so the page knows it in every language.
    // clang-format off
    if (!overlay->placed) {
        // A layer that could not be located is refused too, because it cannot be ruled out that it
        // is the Codex home. The text then says why the folder is uncertain.
        if (change == HistoryChange::restore)
            return base::tool_failure(fmt::format(
                "An overlay mounted at {} (seen by {}, process {}) is made of {}, which cannot be found (named through a link or a mount since gone, or on a file system that does not answer), so it may be {} or a folder in it. Unmount it, then restore again.",
                overlay->mount_point, overlay->program, overlay->pid, overlay->layer, home));
        return base::tool_failure(fmt::format(
            "An overlay mounted at {} (seen by {}, process {}) is made of {}, which cannot be found (named through a link or a mount since gone, or on a file system that does not answer), so it may be {} or a folder in it. Unmount it, then synchronize again.",
            overlay->mount_point, overlay->program, overlay->pid, overlay->layer, home));
    }
    if (change == HistoryChange::restore)
        return base::tool_failure(fmt::format(
            "An overlay mounted at {} (seen by {}, process {}) is made of {}, which may be {} or a folder in it. Unmount it, then restore again.",
            overlay->mount_point, overlay->program, overlay->pid, overlay->layer, home));
    return base::tool_failure(fmt::format(
        "An overlay mounted at {} (seen by {}, process {}) is made of {}, which may be {} or a folder in it. Unmount it, then synchronize again.",
        overlay->mount_point, overlay->program, overlay->pid, overlay->layer, home));
    // clang-format on
}

}  // namespace

base::Status refuse_held_history_files(const fs::path& codex_home, HistoryChange change,
                                       const fs::path& proc_root) {
    // Holders come before overlays, so when both are present the user first hears of the program.
    // Only the first holder is named; another one shows up when the command is run again.
    const std::vector<platform::FileHolder> holders = find_history_holders(codex_home, proc_root);
    if (holders.empty()) return refuse_overlay_of_history(codex_home, change, proc_root);
    const platform::FileHolder& first = holders.front();
    // Asking to close Codex when another program holds the file would send the user to the wrong one.
    const bool codex = is_codex_program(first.program);
    const std::string file = util::shown_path(first.file);
    // Its memory map could not be read: it may be stuck on a mount and still hold a history file.
    if (first.unanswered) {
        // No held file is known for certain in this case, so the message names the Codex home and
        // not `first.file`.
        const std::string home = util::shown_path(codex_home);
        // clang-format off
        if (change == HistoryChange::restore)
            return base::tool_failure(fmt::format(
                "{} (process {}) does not answer whether it has files of {} open. Close that program, then restore again.",
                first.program, first.pid, home));
        return base::tool_failure(fmt::format(
            "{} (process {}) does not answer whether it has files of {} open. Close that program, then synchronize again.",
            first.program, first.pid, home));
        // clang-format on
    }
    // Four whole sentences cover restore or sync and Codex or another program. A change in wording
    // has to be made in each, and in the page's translations, which know them as whole texts.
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
