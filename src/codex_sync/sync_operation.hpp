#pragma once

#include <filesystem>

#include "base/errors.hpp"
#include "codex_sync/history_context.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

// One `sync_codex_history` run: records it as "running" under a new operation id, sends the
// start payload, runs the engine on the program's blocking pool and waits for it, then records
// the outcome and, for a report, sends the end payload with its counts.
base::Result<HistorySyncReport> run_history_sync_operation(const HistoryContext& context,
                                                           HistoryProgressSink& progress,
                                                           const std::filesystem::path& codex_home,
                                                           const HistorySyncOptions& options,
                                                           const StageHook& hook = {});

}  // namespace varnel::codex_sync
