#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/history_context.hpp"
#include "codex_sync/history_options.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

// One `sync_codex_history` run: records it as "running" under a new operation id, sends the
// start payload, waits for a start-up recovery still at work, runs the engine in the history worker
// from the program's blocking pool and waits for it, then records the outcome and, for a report,
// sends the end payload with its counts. The report as the page gets it.
base::Result<nlohmann::ordered_json> run_history_sync_operation(const HistoryContext& context,
                                                                HistoryProgressSink& progress,
                                                                const std::filesystem::path& codex_home,
                                                                const HistorySyncOptions& options,
                                                                const StageHook& hook = {});

// At start: hands the finishing or rolling back of a history run that an earlier process left cut
// short (interrupted_runs.hpp) to the history worker, from the blocking pool, and returns; the
// history commands wait for it, and what it did is kept for the page.
void recover_history_at_start(const HistoryContext& context, const std::filesystem::path& codex_home);

// Waits while the start-up recovery is still at work on the Codex home.
void wait_for_startup_recovery(const HistoryContext& context);

// What the start-up recovery tells the page (empty when nothing was interrupted); waits for it to
// end first.
std::vector<std::string> startup_recovery_notices(const HistoryContext& context);

// Forgets those notices: a later sync or restore has ended, and its answer is what the page shows.
void clear_startup_recovery_notices(const HistoryContext& context);

}  // namespace varnel::codex_sync
