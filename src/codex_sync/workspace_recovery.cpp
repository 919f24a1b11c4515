/*
 * Adds pinned projects to the workspace lists in Codex's global state file, clears unusable thread
 * ids from it, and can put a saved copy of the file back. Recovery edits the parsed JSON in
 * memory, counts what it changes, and writes only when a count is above zero and the run is not a
 * dry one. Both the recovery write and the restore end in replace_global_state, which copies the
 * present file to ".bak" before replacing it. Input is checked before that point, so a bad state
 * file, backup or pinned project leaves the disk as it was.
 */
#include "codex_sync/workspace_recovery.hpp"

#include <system_error>

#include "codex_sync/history_options.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// A missing key or a value that is not an array reads as an empty list, and elements that are not
// strings are passed over.
std::vector<std::string> text_elements(const nlohmann::json& state, const char* key) {
    std::vector<std::string> out;
    auto found = state.find(key);
    if (found == state.end() || !found->is_array()) return out;
    for (const auto& element : *found) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    for (const auto& entry : list) {
        if (entry == item) return true;
    }
    return false;
}

// Whether `path` is `base` or lies below it, compared component by component.
bool is_within(const fs::path& path, const fs::path& base) {
    // Whole components are compared, so with base /home/u/.codex the path
    // /home/u/.codex/worktrees/a is within, while /home/u/.codex-old is not, though its text
    // begins the same way.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

base::Result<nlohmann::json> parse_global_state(const fs::path& file, const std::string& text) {
    // Parsing and writing back recurse per level: a hand-edited file must not end the program.
    if (util::json_nests_too_deeply(text))
        return base::tool_failure("Invalid global state backup: " + file.string());
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return base::tool_failure("Invalid global state backup: " + file.string() + " (" + error.what() +
                                  ")");
    }
    // Valid JSON such as an array or a number is refused as well, because the callers look up and
    // set keys.
    if (!value.is_object()) return base::tool_failure("Invalid global state backup: " + file.string());
    return value;
}

}  // namespace

base::Result<WorkspaceRecoveryResult> recover_codex_workspace(const fs::path& codex_home,
                                                              const std::vector<std::string>& pinned_projects,
                                                              bool dry_run) {
    WorkspaceRecoveryResult result;
    std::error_code error;
    if (!fs::exists(codex_home, error)) return result;
    const fs::path file = codex_home / global_state_name;
    nlohmann::json state = nlohmann::json::object();
    const bool existed = fs::exists(file, error);
    if (existed) {
        auto text = util::read_file(file);
        if (!text) return text.error();
        // A blank file counts as an empty state; handed to the parser it would be an error.
        if (!util::is_blank(*text)) {
            auto parsed = parse_global_state(file, *text);
            if (!parsed) return parsed.error();
            state = std::move(parsed).value();
        }
    }

    const nlohmann::json original = state;
    std::vector<std::string> saved_roots = text_elements(state, "electron-saved-workspace-roots");
    for (const std::string& project : pinned_projects) {
        // One invalid project ends the whole run, whereas one inside the Codex home is only
        // skipped with a warning.
        if (auto checked = check_pinned_project(project); !checked) return checked.error();
        if (is_within(project, codex_home) || is_within(project, codex_home / "worktrees")) {
            result.warnings.push_back("Codex home and managed worktrees cannot be pinned: " + project);
            result.skipped_pinned_projects.push_back(project);
            continue;
        }
        // Also catches repeats within pinned_projects, as saved_roots grows during the loop: with
        // a saved and a, b, b pinned, only b is restored and the count is 1.
        if (contains(saved_roots, project)) continue;
        saved_roots.push_back(project);
        result.restored_pinned_projects.push_back(project);
        ++result.added_sidebar_projects;
    }
    std::vector<std::string> project_order = text_elements(state, "project-order");
    // Goes through the newly restored projects only; one that was already saved but has no place
    // in the order is not given one.
    for (const std::string& project : result.restored_pinned_projects) {
        if (contains(project_order, project)) continue;
        project_order.push_back(project);
        ++result.updated_workspace_roots;
    }
    auto hints = state.find("projectless-thread-ids");
    if (hints != state.end() && hints->is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& id : *hints) {
            // From "t1", an empty string and the number 7, only "t1" is kept and the count of
            // updated hints is 2. The count is taken before the old array is overwritten.
            if (id.is_string() && !util::is_blank(id.get_ref<const std::string&>())) kept.push_back(id);
        }
        result.updated_thread_workspace_hints = hints->size() - kept.size();
        *hints = std::move(kept);
    }
    state["electron-saved-workspace-roots"] = saved_roots;
    state["project-order"] = project_order;
    // These two keys are filled only when absent; a value already there is kept, even if it lacks
    // the new projects.
    if (!state.contains("active-workspace-roots"))
        state["active-workspace-roots"] = result.restored_pinned_projects;
    if (!state.contains("electron-workspace-root-labels")) {
        nlohmann::json labels = nlohmann::json::array();
        for (const std::string& root : result.restored_pinned_projects) {
            // /work/app gets the label "app"; /work/app/ has an empty file name, so the whole path
            // is its label.
            std::string label = fs::path(root).filename().string();
            labels.push_back({{"label", label.empty() ? root : label}, {"root", root}});
        }
        state["electron-workspace-root-labels"] = std::move(labels);
    }
    // Another program's file is not rewritten (reformatted) when nothing in it changes, nor made
    // when the run has nothing to put in it: a sync that moves nothing then changes nothing.
    const bool moves_something = result.added_sidebar_projects > 0 || result.updated_workspace_roots > 0 ||
                                 result.updated_thread_workspace_hints > 0;
    // A dry run leaves here with the same counts and warnings a real run would gather. Keys added
    // above with empty lists raise no count, so they alone cause no write.
    if (dry_run || !moves_something || (existed && state == original)) return result;
    if (auto written = write_codex_global_state(codex_home, state); !written) return written.error();
    return result;
}

namespace {

// Keeps the present file as ".bak", then puts `text` in its place.
base::Status replace_global_state(const fs::path& codex_home, std::string_view text) {
    const fs::path file = codex_home / global_state_name;
    const fs::path kept = codex_home / ".codex-global-state.json.bak";
    // Only a regular file, or nothing, is replaced: never a FIFO or a device, nor through a link to one.
    for (const fs::path& target : {file, kept}) {
        // Both paths are checked before either is touched, so a refusal changes neither.
        if (base::Result<bool> regular = util::has_regular_client_file(target); !regular)
            return regular.error();
    }
    std::error_code error;
    if (fs::exists(file, error)) {
        // A copy rather than a rename, so the state file stays in place until the new text
        // replaces it. If the copy fails, the replacement is not tried.
        fs::copy_file(file, kept, fs::copy_options::overwrite_existing, error);
        if (error) return base::command_error_from_io(error);
    }
    return util::atomic_write(file, text, 0644);
}

}  // namespace

base::Status write_codex_global_state(const fs::path& codex_home, const nlohmann::json& state) {
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8; as this comes before any file is touched,
        // the old state and its ".bak" survive.
        text = state.dump(2);
    } catch (const nlohmann::json::exception& failure) {
        return base::command_error_from_json(failure);
    }
    return replace_global_state(codex_home, text);
}

base::Status restore_codex_global_state(const fs::path& codex_home, const fs::path& backup_file) {
    std::error_code error;
    if (!fs::exists(backup_file, error))
        return base::tool_failure("Invalid global state backup: " + backup_file.string());
    auto text = util::read_file(backup_file);
    if (!text) return text.error();
    // Parsed only for its checks, and the value is not used further. Unlike in recovery, a blank
    // file is refused here.
    auto state = parse_global_state(backup_file, *text);
    if (!state) return state.error();
    // The saved bytes go back as they were, so a restore gives back the very file.
    return replace_global_state(codex_home, *text);
}

}  // namespace varnel::codex_sync
