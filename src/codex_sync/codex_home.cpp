/*
 * Locates the Codex home folder and reads the provider settings of config.toml. Each reader parses
 * the file afresh through parse_config, so nothing is cached and two calls may see different
 * contents. They differ in how they treat failure: the reader of model_provider hands the error
 * on, while the two that look into the model_providers table answer as if nothing were there.
 */
#include "codex_sync/codex_home.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <toml++/toml.h>

#include "platform/known_folders.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// The parsed file; nullopt when it is missing or blank. One that is there but cannot be read (a
// folder, a FIFO, a link into /dev, no access) is an error naming it: its provider is unknown.
base::Result<std::optional<toml::table>> parse_config(const fs::path& config_path) {
    auto text = util::read_optional_client_file(config_path);
    if (!text) return std::move(text).error();
    // Success can still carry no table, so callers test twice: first for an error, then for a
    // value.
    if (!text->has_value() || util::is_blank(**text)) return std::optional<toml::table>();
    try {
        return std::optional<toml::table>(toml::parse(**text));
    } catch (const toml::parse_error&) {
        return base::new_command_error(
            base::ErrorCode::configuration,
            "Codex config.toml is not valid TOML; history synchronization was not started.");
    }
}

}  // namespace

fs::path codex_home_dir() {
    if (const char* value = std::getenv("CODEX_HOME"); value != nullptr && !util::is_blank(value)) {
        return fs::path(value);
    }
    // With no known home folder this becomes "./.codex", which depends on the working directory.
    return platform::home_dir().value_or(fs::path(".")) / ".codex";
}

base::Result<std::string> read_codex_model_provider(const fs::path& config_path) {
    auto config = parse_config(config_path);
    if (!config) return config.error();
    if (!config->has_value()) return std::string();
    const toml::node* provider = (**config).get("model_provider");
    if (provider == nullptr) return std::string();
    // A value such as `model_provider = 5` is refused and not taken as unset, for an empty answer
    // already stands for a missing key.
    if (!provider->is_string()) {
        return base::new_command_error(
            base::ErrorCode::configuration,
            "model_provider in Codex config.toml must be a string; history synchronization was not started.");
    }
    return std::string(provider->as_string()->get());
}

std::vector<std::string> read_codex_model_providers(const fs::path& config_path) {
    std::vector<std::string> names;
    auto config = parse_config(config_path);
    if (!config || !config->has_value()) return names;
    const toml::table* providers = (**config)["model_providers"].as_table();
    if (providers == nullptr) return names;
    for (const auto& [key, value] : *providers) names.emplace_back(key.str());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> read_codex_provider_name(const fs::path& config_path,
                                                    const std::string& provider_id) {
    auto config = parse_config(config_path);
    if (!config || !config->has_value() || provider_id.empty()) return std::nullopt;
    const toml::table* providers = (**config)["model_providers"].as_table();
    // Each step down gives null when the key is absent or holds another type, so the single null
    // test on the name covers them all.
    const toml::table* provider = providers == nullptr ? nullptr : (*providers)[provider_id].as_table();
    const toml::value<std::string>* name = provider == nullptr ? nullptr : (*provider)["name"].as_string();
    if (name == nullptr) return std::nullopt;
    std::string text = util::trimmed(name->get());
    // The comparison comes after trimming: " abc " for the id "abc" counts as no name of its own.
    if (text.empty() || text == provider_id) return std::nullopt;
    return text;
}

}  // namespace varnel::codex_sync
