#pragma once

// The saved history sync settings, "drossmere-history-settings.json" in the Codex home.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/history_options.hpp"

namespace varnel::codex_sync {

std::filesystem::path history_settings_path(const std::filesystem::path& codex_home);

// The options as the file holds them: two-space indent, members in declaration order, no final
// line break.
std::string history_settings_text(const HistorySyncOptions& settings);

// Checks the settings, creates the Codex home when missing and replaces the file atomically.
// Answers {path, settings, status} with keys in ascending order; status is the label when given,
// else "saved".
base::Result<nlohmann::ordered_json> save_history_settings(const std::filesystem::path& codex_home,
                                                           const HistorySyncOptions& settings,
                                                           const std::optional<std::string>& state_label);

// The saved settings: the defaults when the file is missing or blank, `fallback` when it cannot
// be read or does not read as options. The values are not checked against the limits.
HistorySyncOptions read_saved_history_settings(const std::filesystem::path& codex_home,
                                               const HistorySyncOptions& fallback);

}  // namespace varnel::codex_sync
