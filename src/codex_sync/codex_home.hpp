#pragma once

// Where Codex keeps its files, and what the history sync reads of Codex's config.toml.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::codex_sync {

// CODEX_HOME when it is set and not blank (used as given), else ".codex" in the home folder.
std::filesystem::path codex_home_dir();

// `model_provider` of config.toml, untrimmed; empty when the file is missing or blank, or has no
// such key. Fails ("configurationError") on invalid TOML or a provider that is not a text, and with
// util::read_client_file's error, which names the file, when it is there but cannot be read.
base::Result<std::string> read_codex_model_provider(const std::filesystem::path& config_path);

// Keys of the `model_providers` table in ascending order; empty on any failure.
std::vector<std::string> read_codex_model_providers(const std::filesystem::path& config_path);

// The `name` the provider's `[model_providers.<id>]` table gives it, which is what Codex shows the
// user; none when it has no such text, a blank one, one equal to the id, or on any failure.
std::optional<std::string> read_codex_provider_name(const std::filesystem::path& config_path,
                                                    const std::string& provider_id);

}  // namespace varnel::codex_sync
