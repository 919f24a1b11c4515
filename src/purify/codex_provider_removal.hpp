#pragma once

// Foreign providers taken out of Codex's config.toml, shared by the cleanup (which writes the
// result) and the scan (which tells the user beforehand when the file cannot keep its layout).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/errors.hpp"
#include "clients/toml_text_edit.hpp"

namespace varnel::purify {

struct CodexProviderRemoval {
    std::vector<std::string> removed;  // the keys taken out, in the table's order
    bool model_provider_removed = false;
    clients::TomlRewrite rewrite;  // the file's new text; `full_rewrite` when its layout is lost
};

// `keys` of `model_providers` that are tables, taken out of `text` (parsed as `root`) line by line
// where the text allows it, with `model_provider` when it named one of them. A `model_providers`
// left empty goes too. Nothing removed gives an empty `removed` and the text unchanged.
base::Result<CodexProviderRemoval> remove_codex_providers(std::string_view text, toml::table root,
                                                          const std::vector<std::string>& keys);

// Of `keys`, those whose removal writes the file anew: none when removing them all together keeps
// the layout, else each one that does not keep it when removed alone.
std::set<std::string> codex_providers_rewriting_file(std::string_view text, const toml::table& root,
                                                     const std::vector<std::string>& keys);

}  // namespace varnel::purify
