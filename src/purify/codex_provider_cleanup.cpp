/*
 * Takes the selected foreign providers out of Codex's config.toml and returns the lines that tell
 * the user what changed. The edit is a callback that may run more than once, each time on the text
 * then in the file, so parsing, narrowing the selection and removing all happen inside it. Its
 * result reaches the caller through an optional the caller owns, and the report is built from that
 * only once the outcome of the write is known.
 */
#include "purify/codex_provider_cleanup.hpp"

#include <optional>

#include <toml++/toml.h>

#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/toml_parse_error.hpp"
#include "purify/codex_provider_removal.hpp"
#include "purify/findings.hpp"
#include "purify/purify_scan.hpp"
#include "util/file_edit.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {

namespace fs = std::filesystem;

namespace {

// The clean-up's edit of config.toml's text: the selected foreign providers taken out, the text kept
// line by line where it can be. What it removed goes to `removal` (the last round's).
base::Result<std::optional<std::string>> remove_selected(const fs::path& config, const std::string& text,
                                                         const std::set<std::string>& providers,
                                                         const std::vector<std::string>& hosts,
                                                         std::optional<CodexProviderRemoval>& removal) {
    // Cleared first because the edit can run again: a round that ends in a parse error or finds
    // nothing must not leave an earlier round's removal to be reported.
    removal.reset();
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return base::new_command_error(
            base::ErrorCode::configuration,
            "Codex config.toml 解析失败：" + clients::describe_toml_parse_error(config, text, error));
    }
    // The request is narrowed to what this text still holds as foreign. Asked for a and b when
    // only b is foreign now, just b goes on to the removal.
    std::vector<std::string> selected;
    for (const ForeignCodexProvider& provider : foreign_codex_providers(root, hosts)) {
        if (providers.count(provider.key) != 0) selected.push_back(provider.key);
    }
    base::Result<CodexProviderRemoval> removed = remove_codex_providers(text, std::move(root), selected);
    if (!removed) return std::move(removed).error();
    if (removed->removed.empty()) return std::optional<std::string>();
    removal = std::move(removed).value();
    // The text is copied rather than moved, since the caller still reads `removal` after the
    // write.
    return std::optional<std::string>(removal->rewrite.text);
}

}  // namespace

base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts,
                                                             std::vector<std::string>& warnings,
                                                             const WriteAhead& ahead) {
    std::vector<std::string> changed;
    const fs::path config = clients::codex_home_paths().config;
    std::optional<CodexProviderRemoval> removal;
    // Made again on the file as Codex left it when Codex writes it while the clean-up runs.
    const util::GuardedEdit edit =
        guarded_edit(ahead, config,
                     [&](const std::optional<std::string>& text) -> base::Result<std::optional<std::string>> {
                         // With no file there is nothing to remove, and what an earlier round
                         // worked out no longer holds.
                         if (!text) {
                             removal.reset();
                             return std::optional<std::string>();
                         }
                         return remove_selected(config, *text, providers, hosts, removal);
                     });
    base::Result<util::EditResult> written = util::edit_client_file(config, edit);
    if (!written) return std::move(written).error();
    if (written->outcome == util::EditOutcome::kept_changing) {
        warnings.push_back(util::kept_changing_message(config));
        return changed;
    }
    // Both tests are needed: `removal` tells what the last round worked out, the outcome whether
    // it reached the file.
    if (written->outcome != util::EditOutcome::written || !removal) return changed;
    if (removal->model_provider_removed) changed.emplace_back("config.toml model_provider");
    changed.push_back(clients::path_text(config));
    if (removal->rewrite.full_rewrite) changed.emplace_back(codex_config_rewritten_note);
    // One line a provider, each name whole: the page lists them in its own language.
    for (const std::string& key : removal->removed) changed.push_back("已移除 provider：" + key);
    return changed;
}

}  // namespace varnel::purify
