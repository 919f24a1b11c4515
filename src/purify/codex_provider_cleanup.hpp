#pragma once

// The clean-up of Codex's foreign model providers in config.toml.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// Said in `changed` when config.toml could not be edited line by line and was written anew.
inline constexpr std::string_view codex_config_rewritten_note =
    "config.toml 已整体重写：无法逐行保留原有布局，注释与顺序未保留";

// The selected foreign providers of config.toml (and `model_provider` when it named one), taken out
// of the user's text line by line; every other line stays as it was. Made again on the new text when
// Codex writes the file meanwhile; a file written in every round is left as it is and named in
// `warnings` (util::kept_changing_message).
base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts,
                                                             std::vector<std::string>& warnings,
                                                             const WriteAhead& ahead = {});

}  // namespace varnel::purify
