#include "purify/codex_provider_cleanup.hpp"

#include <optional>

#include <toml++/toml.h>

#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/toml_parse_error.hpp"
#include "purify/codex_provider_removal.hpp"
#include "purify/findings.hpp"
#include "purify/purify_scan.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {

namespace fs = std::filesystem;

base::Result<std::vector<std::string>> clean_codex_providers(const std::set<std::string>& providers,
                                                             const std::vector<std::string>& hosts,
                                                             const WriteAhead& ahead) {
    std::vector<std::string> changed;
    const fs::path config = clients::codex_home_paths().config;
    base::Result<std::optional<std::string>> found = util::read_optional_client_file(config);
    if (!found) return std::move(found).error();
    if (!found->has_value()) return changed;
    const std::string text = std::move(**found);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        return base::new_command_error(
            base::ErrorCode::configuration,
            "Codex config.toml 解析失败：" + clients::describe_toml_parse_error(config, text, error));
    }
    std::vector<std::string> selected;
    for (const ForeignCodexProvider& provider : foreign_codex_providers(root, hosts)) {
        if (providers.count(provider.key) != 0) selected.push_back(provider.key);
    }
    base::Result<CodexProviderRemoval> removal = remove_codex_providers(text, std::move(root), selected);
    if (!removal) return std::move(removal).error();
    const std::vector<std::string>& removed = removal->removed;
    if (removed.empty()) return changed;
    if (removal->model_provider_removed) changed.emplace_back("config.toml model_provider");
    if (base::Status logged = write_ahead_file(ahead, config, text, removal->rewrite.text); !logged)
        return logged.error();
    if (base::Status written = util::atomic_write(config, removal->rewrite.text, 0600); !written)
        return written.error();
    changed.push_back(clients::path_text(config));
    if (removal->rewrite.full_rewrite) changed.emplace_back(codex_config_rewritten_note);
    // One line a provider, each name whole: the page lists them in its own language.
    for (const std::string& key : removed) changed.push_back("已移除 provider：" + key);
    return changed;
}

}  // namespace varnel::purify
