#include "codex_sync/sync_operation.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "codex_sync/provider_sync.hpp"
#include "util/crypto.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// The engine's work off the command worker; an exception that escapes it becomes the error
// answer instead of ending the process.
base::Result<HistorySyncReport> run_on_own_thread(const fs::path& codex_home,
                                                  const HistorySyncOptions& options, const StageHook& hook) {
    std::optional<base::Result<HistorySyncReport>> outcome;
    std::string failure = "task history-sync panicked";
    std::thread worker([&] {
        try {
            outcome.emplace(run_provider_sync(codex_home, options, hook));
        } catch (const std::exception& error) {
            failure = std::string("task history-sync panicked: ") + error.what();
        } catch (...) {
        }
    });
    worker.join();
    if (!outcome) return base::new_command_error(base::ErrorCode::tool_operation_failed, failure);
    return std::move(*outcome);
}

}  // namespace

base::Result<HistorySyncReport> run_history_sync_operation(const HistoryContext& context,
                                                           HistoryProgressSink& progress,
                                                           const fs::path& codex_home,
                                                           const HistorySyncOptions& options,
                                                           const StageHook& hook) {
    const std::string id = util::new_uuid_v4().value_or(std::string());
    if (id.empty())
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "secure random generation failed");
    {
        std::lock_guard guard(context.operations_lock);
        HistoryOperation operation;
        operation.id = id;
        operation.status = "running";
        operation.event_channel = history_progress_event;
        operation.started_at = util::utc_now();
        context.operations[id] = std::move(operation);
    }
    nlohmann::ordered_json started = nlohmann::ordered_json::object();
    started["operationId"] = id;
    started["status"] = "running";
    progress.progress(started);

    base::Result<HistorySyncReport> outcome = run_on_own_thread(codex_home, options, hook);
    if (!outcome && outcome.error().message.rfind("task history-sync panicked", 0) == 0) return outcome;

    const std::string status = outcome ? "completed" : "failed";
    {
        std::lock_guard guard(context.operations_lock);
        auto entry = context.operations.find(id);
        if (entry != context.operations.end()) {
            entry->second.status = status;
            entry->second.finished_at = util::utc_now();
            entry->second.last_payload = nlohmann::json{{"status", status}};
        }
    }
    if (outcome) {
        // Keys in ascending order, as every payload built as a map.
        nlohmann::ordered_json ended = nlohmann::ordered_json::object();
        ended["operationId"] = id;
        ended["sessionFiles"] = outcome->session_files;
        ended["sqliteRowsUpdated"] = outcome->sqlite_rows_updated;
        ended["status"] = "completed";
        progress.progress(ended);
    }
    return outcome;
}

}  // namespace varnel::codex_sync
