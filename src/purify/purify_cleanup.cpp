/*
 * Cleans in a fixed order: the database's provider rows, then the settings files that refer to
 * them, and last the library entry. The settings step depends on the database step, whose result
 * gives it the removed names and says whether every provider went. The steps share `changed`,
 * `warnings` and `ahead`. An error returns at once, so earlier changes stay on the disk while the
 * lines gathered in `changed` do not reach the caller.
 */
#include "purify/purify_cleanup.hpp"

#include <fmt/format.h>

#include "clients/config_service.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/cc_switch_names.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/cc_switch_statements.hpp"
#include "purify/findings.hpp"
#include "purify/purify_scan.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {

namespace fs = std::filesystem;
using namespace cc_switch;

base::Result<std::vector<std::string>> clean_cc_switch(const PurifySelection& selection,
                                                       std::vector<std::string>& warnings, CleanupNote& note,
                                                       nlohmann::json& record, const WriteAhead& ahead) {
    // Checked before anything else, so a held database also refuses a selection that names only
    // the library entry.
    if (const std::optional<platform::FileHolder> holder = cc_switch_database_holder()) {
        warnings.push_back(cc_switch_database_held_warning(*holder));
        return base::tool_failure(cc_switch_database_held(*holder));
    }
    std::vector<std::string> changed;
    const std::optional<fs::path> folder = cc_switch_dir();
    // Without the folder, or without the database below, the library step is skipped too. The scan
    // agrees: it reports that entry only after it has opened the database.
    if (!folder) return changed;
    const fs::path database = *folder / std::string(database_file);
    base::Result<bool> database_present = util::has_regular_client_file(database);
    if (!database_present) return std::move(database_present).error();
    if (!*database_present) return changed;
    if (!selection.cc_switch_provider_ids.empty()) {
        base::Result<DatabaseCleanUp> done =
            clean_cc_switch_database(database, selection.cc_switch_provider_ids, ahead);
        if (!done) return std::move(done).error();
        // Keyed by the file's path; a clean-up that recorded no row changes adds no key.
        if (!done->record.empty())
            record[clients::path_text(database)] = {{"rows", write_row_changes(done->record)}};
        if (done->deleted > 0)
            changed.push_back(fmt::format("cc-switch.db: 删除 {} 条 claude-desktop provider", done->deleted));
        if (done->pointer_cleared) changed.emplace_back(cc_switch_pointer_cleared_note);
        if (done->every_provider) {
            if (base::Status cleaned = clean_cc_switch_settings(*folder, done->removed_names, changed, note,
                                                                warnings, record, ahead);
                !cleaned)
                return cleaned.error();
        } else if (base::Status cleared =
                       clear_settings_pointer(*folder, selection.cc_switch_provider_ids, done->removed_names,
                                              changed, note, warnings, record, ahead);
                   !cleared) {
            return cleared.error();
        }
    }
    if (selection.cc_switch_library_entry) {
        if (const std::optional<fs::path> library = purify_config_library_dir()) {
            // The selection holds only a flag for this entry, so its id is looked up now. An entry
            // that has gone meanwhile is no error and adds nothing to `changed`.
            if (const std::optional<std::string> id = cc_switch_library_entry(*library)) {
                base::Result<std::vector<std::string>> cleaned =
                    clean_config_library(*library, {*id}, {}, warnings, ahead);
                if (!cleaned) return std::move(cleaned).error();
                changed.insert(changed.end(), cleaned->begin(), cleaned->end());
            }
        }
    }
    return changed;
}

}  // namespace varnel::purify
