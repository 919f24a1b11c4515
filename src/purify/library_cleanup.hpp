#pragma once

// The clean-up of Claude Desktop's configuration library: the foreign entries and the files no
// entry registers.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// Removes the entries (their files and registrations) and the unregistered files named; points
// `appliedId` at the program's own profile (or drops it) when it named a removed entry. `_meta.json`
// is edited as Claude Desktop left it at the moment of writing; one written in every round is left as
// it is and named in `warnings` (util::kept_changing_message).
base::Result<std::vector<std::string>> clean_config_library(const std::filesystem::path& library,
                                                            const std::set<std::string>& entry_ids,
                                                            const std::set<std::string>& orphan_stems,
                                                            std::vector<std::string>& warnings,
                                                            const WriteAhead& ahead = {});

// The id of the first library entry CC Switch registered, if any.
std::optional<std::string> cc_switch_library_entry(const std::filesystem::path& library);

}  // namespace varnel::purify
