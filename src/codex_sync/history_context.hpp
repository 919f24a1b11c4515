#pragma once

// What the history commands need of the application: the map of sync runs, the pool their long
// file and database work waits on, the worker process that does it, and a way to tell the page how
// a sync goes. Filled in by the command table.

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex_sync/history_operation.hpp"
#include "codex_sync/history_worker.hpp"
#include "util/worker_threads.hpp"

namespace varnel::codex_sync {

inline constexpr const char* history_progress_event = "history-sync://progress";

// Sends one "history-sync://progress" payload to every listening page; never blocks on them.
class HistoryProgressSink {
public:
    virtual ~HistoryProgressSink() = default;
    virtual void progress(const nlohmann::ordered_json& payload) = 0;
};

// The start-up recovery of an interrupted run (interrupted_runs.hpp): the history commands wait
// for it, and the page is told what it did until the next sync or restore ends. Shared with the
// job that runs it, which may outlive the call that started it.
struct StartupRecovery {
    std::mutex lock;                // held only to read or change the two members below
    std::shared_future<void> done;  // not valid until a recovery has been started
    std::vector<std::string> notices;
};

struct HistoryContext {
    // Held only to insert or update one entry, never while work runs.
    std::mutex& operations_lock;
    std::map<std::string, HistoryOperation>& operations;
    // The program's pool for blocking work; a sync waits there for a thread instead of starting one.
    util::WorkerThreads& blocking_pool;
    std::shared_ptr<StartupRecovery> recovery;
    // Where the file and database work runs.
    HistoryWorker worker;
};

}  // namespace varnel::codex_sync
