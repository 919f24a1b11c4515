#pragma once

// The clean-up's edits of CC Switch's settings files: each file's other bytes kept, what each edit
// changed recorded from the two texts it had in hand.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// Said beside a clean-up's success: what it could not do.
struct CleanupNote {
    std::string text;
    // The providers the text names, each whole, for a reader that lists them in its own words.
    std::vector<std::string> names;
};

// settings.json's current pointer, when it names one of the removed providers (`ids`). A file that
// cannot be read becomes `note`: the providers are gone and CC Switch may still point at one of
// them (`removed_names`). A file it writes goes to `changed`, and what it changed to `record`. The
// edit is made on the file as CC Switch left it at the moment of writing; one CC Switch wrote in every
// round is left as it is and named in `warnings`.
base::Status clear_settings_pointer(const std::filesystem::path& folder, const std::set<std::string>& ids,
                                    const std::vector<std::string>& removed_names,
                                    std::vector<std::string>& changed, CleanupNote& note,
                                    std::vector<std::string>& warnings, nlohmann::json& record,
                                    const WriteAhead& ahead = {});

// With no Claude Desktop provider left: the current pointer and the Claude Desktop members of the
// settings files. settings.json that cannot be read becomes `note`; live-state.json is best effort.
base::Status clean_cc_switch_settings(const std::filesystem::path& folder,
                                      const std::vector<std::string>& removed_names,
                                      std::vector<std::string>& changed, CleanupNote& note,
                                      std::vector<std::string>& warnings, nlohmann::json& record,
                                      const WriteAhead& ahead = {});

}  // namespace varnel::purify
