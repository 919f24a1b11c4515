#pragma once

#include <filesystem>

#include "base/errors.hpp"
#include "codex_sync/history_options.hpp"

namespace varnel::codex_sync {

// What the Codex home holds, read without changing any file: providers of config.toml, of the
// databases and of the rollout files (first lines only), file counts, backups and the saved
// settings. Only invalid options fail it; a missing Codex home gives the "disabled" report.
base::Result<HistorySyncReport> inspect_codex_history(const std::filesystem::path& codex_home,
                                                      const HistorySyncOptions& options);

}  // namespace varnel::codex_sync
