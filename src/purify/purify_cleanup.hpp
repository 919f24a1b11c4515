#pragma once

// The removals of one purify category. Each removes only what the selection names and lists what
// it changed; a failure leaves what was already changed in place (the backup is the way back).
// One file per duty: CC Switch's database (cc_switch_statements), its settings files
// (cc_switch_settings_edits), Claude Desktop's library (library_cleanup) and Codex's providers
// (codex_provider_cleanup); this one runs the CC Switch category.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purify/cc_switch_settings_edits.hpp"
#include "purify/codex_provider_cleanup.hpp"
#include "purify/library_cleanup.hpp"

namespace varnel::purify {

// The selected findings, by what each names.
struct PurifySelection {
    std::set<std::string> library_entry_ids;
    std::set<std::string> orphan_stems;
    std::set<std::string> codex_providers;
    std::set<std::string> cc_switch_provider_ids;
    bool cc_switch_library_entry = false;
};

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
base::Result<std::vector<std::string>> clean_cc_switch(const PurifySelection& selection,
                                                       std::vector<std::string>& warnings, CleanupNote& note,
                                                       nlohmann::json& record, const WriteAhead& ahead = {});

}  // namespace varnel::purify
