#include "codex_sync/sync_operation.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>

#include "codex_sync/answering_history_folders.hpp"
#include "codex_sync/history_worker.hpp"
#include "util/crypto.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* panicked = "task history-sync panicked";

// The work is waited for on the blocking pool while the command task waits for it; an exception
// that escapes it becomes the error answer instead of ending the process.
base::Result<nlohmann::ordered_json> run_on_blocking_pool(const HistoryContext& context,
                                                          HistoryRequest request, const StageHook& hook) {
    using Outcome = base::Result<nlohmann::ordered_json>;
    // A job the pool drops unrun (it is shutting down) breaks the promise, which ends the wait too.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = promise->get_future();
    // The job holds the only reference to the promise.
    context.blocking_pool.post(
        [promise = std::move(promise), worker = context.worker, request = std::move(request), hook] {
            try {
                promise->set_value(run_history_work(worker, request, hook));
            } catch (const std::exception& error) {
                promise->set_value(base::new_command_error(base::ErrorCode::tool_operation_failed,
                                                           std::string(panicked) + ": " + error.what()));
            } catch (...) {
                promise->set_value(base::new_command_error(base::ErrorCode::tool_operation_failed, panicked));
            }
        });
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed, panicked);
    }
}

}  // namespace

void wait_for_startup_recovery(const HistoryContext& context) {
    std::shared_future<void> done;
    {
        std::lock_guard guard(context.recovery->lock);
        done = context.recovery->done;
    }
    if (done.valid()) done.wait();
}

base::Result<nlohmann::ordered_json> run_history_sync_operation(const HistoryContext& context,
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

    wait_for_startup_recovery(context);
    HistoryRequest request{"sync", codex_home, {{"options", write_history_options(options)}}};
    base::Result<nlohmann::ordered_json> outcome = run_on_blocking_pool(context, std::move(request), hook);
    if (!outcome && outcome.error().message.rfind(panicked, 0) == 0) return outcome;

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
        clear_startup_recovery_notices(context);
        // Keys in ascending order, as every payload built as a map.
        nlohmann::ordered_json ended = nlohmann::ordered_json::object();
        ended["operationId"] = id;
        ended["sessionFiles"] = outcome->value("sessionFiles", nlohmann::ordered_json(0));
        ended["sqliteRowsUpdated"] = outcome->value("sqliteRowsUpdated", nlohmann::ordered_json(0));
        ended["status"] = "completed";
        progress.progress(ended);
    }
    return outcome;
}

void recover_history_at_start(const HistoryContext& context, const fs::path& codex_home) {
    const std::shared_ptr<StartupRecovery> recovery = context.recovery;
    // A job the pool drops unrun (it is shutting down) breaks the promise, which ends the waits too.
    auto finished = std::make_shared<std::promise<void>>();
    {
        std::lock_guard guard(recovery->lock);
        recovery->done = finished->get_future().share();
    }
    context.blocking_pool.post([recovery, finished, codex_home, worker = context.worker] {
        std::vector<std::string> notices;
        try {
            // A home that does not answer would hold this job, and every command waiting for it.
            if (base::Status answering = refuse_unanswering_history_folders(codex_home); !answering) {
                notices = {answering.error().message};
            } else {
                auto recovered = run_history_work(worker, HistoryRequest{"recover", codex_home});
                if (!recovered)
                    notices = {recovered.error().message};
                else
                    notices = recovered->get<std::vector<std::string>>();
            }
        } catch (const std::exception& error) {
            notices = {std::string(panicked) + ": " + error.what()};
        }
        {
            std::lock_guard guard(recovery->lock);
            recovery->notices = std::move(notices);
        }
        finished->set_value();
    });
}

std::vector<std::string> startup_recovery_notices(const HistoryContext& context) {
    wait_for_startup_recovery(context);
    std::lock_guard guard(context.recovery->lock);
    return context.recovery->notices;
}

void clear_startup_recovery_notices(const HistoryContext& context) {
    std::lock_guard guard(context.recovery->lock);
    context.recovery->notices.clear();
}

}  // namespace varnel::codex_sync
