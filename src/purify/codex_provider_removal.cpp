/*
 * Works out how config.toml reads without the given providers, and writes no file itself. The
 * removal is made twice side by side, once on the parsed document and once as a list of text
 * edits, and the rewriter gets both and returns the new text. The layout check runs the same
 * removal as a trial and looks only at whether the file had to be written anew.
 */
#include "purify/codex_provider_removal.hpp"

#include <algorithm>

namespace varnel::purify {

base::Result<CodexProviderRemoval> remove_codex_providers(std::string_view text, toml::table root,
                                                          const std::vector<std::string>& keys) {
    CodexProviderRemoval removal;
    removal.rewrite.text = std::string(text);
    toml::table* table = root["model_providers"].as_table();
    if (table == nullptr) return removal;
    // One edit of the text per removed provider; the first also takes `model_provider` out.
    std::vector<clients::TomlTextEdits> steps;
    // The keys are collected before any is erased, because erasing from the table inside this loop
    // would invalidate its iterators.
    std::vector<std::string> present;
    for (const auto& [key, node] : *table) {
        if (node.is_table() && std::find(keys.begin(), keys.end(), key.str()) != keys.end())
            present.emplace_back(key.str());
    }
    for (const std::string& key : present) {
        table->erase(key);
        removal.removed.push_back(key);
        steps.push_back(clients::TomlTextEdits{{}, clients::TomlTableEdit{{"model_providers", key}, {}}});
    }
    if (removal.removed.empty()) return removal;
    // The editor drops a `[model_providers]` left empty; so does the document.
    if (table->empty()) root.erase("model_providers");
    // Compared with what was really removed, not with what was asked for: when a is removed and
    // `model_provider` is b, the setting stays.
    const std::optional<std::string> current = root["model_provider"].value<std::string>();
    if (current &&
        std::find(removal.removed.begin(), removal.removed.end(), *current) != removal.removed.end()) {
        root.erase("model_provider");
        steps.front().root.push_back(clients::TomlRootEdit{"model_provider", std::nullopt});
        removal.model_provider_removed = true;
    }
    base::Result<clients::TomlRewrite> rewritten = clients::rewrite_toml_text(text, steps, root);
    if (!rewritten) return std::move(rewritten).error();
    removal.rewrite = std::move(rewritten).value();
    return removal;
}

namespace {

// A removal that fails outright is the cleanup's to report, not a loss of layout.
bool keeps_layout(std::string_view text, const toml::table& root, const std::vector<std::string>& keys) {
    // `root` is copied into the call, so a trial leaves the caller's document whole for the next
    // one.
    base::Result<CodexProviderRemoval> removal = remove_codex_providers(text, root, keys);
    return !removal || !removal->rewrite.full_rewrite;
}

}  // namespace

std::set<std::string> codex_providers_rewriting_file(std::string_view text, const toml::table& root,
                                                     const std::vector<std::string>& keys) {
    std::set<std::string> rewriting;
    if (keys.empty() || keeps_layout(text, root, keys)) return rewriting;
    // Reached only when the joint removal loses the layout. The set can still come out empty, when
    // each key removed alone keeps it.
    for (const std::string& key : keys) {
        if (!keeps_layout(text, root, {key})) rewriting.insert(key);
    }
    return rewriting;
}

}  // namespace varnel::purify
