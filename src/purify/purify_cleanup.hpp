#pragma once

// The removals of one purify category. Each removes only what the selection names and lists what
// it changed; a failure leaves what was already changed in place (the backup is the way back).

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// The selected findings, by what each names.
struct PurifySelection {
    std::set<std::string> library_entry_ids;
    std::set<std::string> orphan_stems;
    std::set<std::string> codex_providers;
    std::set<std::string> cc_switch_provider_ids;
    bool cc_switch_library_entry = false;
};

// Removes the entries (their files and registrations) and the unregistered files named; points
// `appliedId` at the program's own profile (or drops it) when it named a removed entry.
base::Result<std::vector<std::string>> clean_config_library(const std::filesystem::path& library,
                                                            const std::set<std::string>& entry_ids,
                                                            const std::set<std::string>& orphan_stems,
                                                            const WriteAhead& ahead = {});

// Said in `changed` when the database's current pointer named a removed provider and was cleared.
inline constexpr std::string_view cc_switch_pointer_cleared_note =
    "cc-switch.db: 已清除指向被删除 provider 的 currentProviderClaudeDesktop";

// The selected CC Switch provider rows with their own endpoint and health rows, and the current
// pointer (database and settings.json) when it names one of them; when no Claude Desktop provider
// remains, also the gateway token they shared, the current pointer and the Claude Desktop members
// of its settings files, each file's other bytes kept. Refused while a program holds the database
// open (the warning then goes to `warnings`). A settings.json that cannot be read is no failure,
// the providers being gone: `note` then says so and names them. The database's rows go in one
// transaction, all or none. `record` gets, by file, what its own statements and edits changed
// (rows read by key inside the transaction before and after each delete), for the backup's manifest.
struct CleanupNote {
    std::string text;
    // The providers the text names, each whole, for a reader that lists them in its own words.
    std::vector<std::string> names;
};
base::Result<std::vector<std::string>> clean_cc_switch(const PurifySelection& selection,
                                                       std::vector<std::string>& warnings, CleanupNote& note,
                                                       nlohmann::json& record, const WriteAhead& ahead = {});

// Said in `changed` when config.toml could not be edited line by line and was written anew.
inline constexpr std::string_view codex_config_rewritten_note =
    "config.toml 已整体重写：无法逐行保留原有布局，注释与顺序未保留";

// The selected foreign providers of config.toml (and `model_provider` when it named one), taken out
// of the user's text line by line; every other line stays as it was.
base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts,
                                                             const WriteAhead& ahead = {});

// The id of the first library entry CC Switch registered, if any.
std::optional<std::string> cc_switch_library_entry(const std::filesystem::path& library);

}  // namespace varnel::purify
