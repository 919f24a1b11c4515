#pragma once

// The history commands' file and database work, run in a process of its own (the program started
// again with history_worker_flag): a place that stops answering in the middle of a run holds that
// process, never the program. The process says where it is before it touches a place
// (base::PlaceStep); when it has waited in the kernel past the stall bound without a step done, or
// was suspended, it is killed, naming where it waited, which frees the history lock and Codex's
// writer locks it holds as soon as its wait ends; it ends with the program too. The run is
// finished or rolled back by the next sync or restore, as after any kill.

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

inline constexpr const char* history_worker_flag = "--history-worker";

// How to start the worker; with no command the work runs in this process, unwatched.
struct HistoryWorker {
    std::vector<std::string> command;  // the program and its arguments, the program a path
    std::vector<std::string> environment;
    // How long the worker may wait in the kernel without a step done before it is killed (see
    // platform::WorkerProcessWatch), and how long it may run at all.
    std::chrono::milliseconds stall_bound{5000};
    std::chrono::milliseconds overall_bound{std::chrono::hours(2)};
};

// One piece of history work: "sync", "inspect", "restore", "prune", "save-settings" or "recover",
// with its arguments as the command got them ("options", "backupId", "keepCount", "settings",
// "stateLabel").
struct HistoryRequest {
    std::string work;
    std::filesystem::path codex_home;
    nlohmann::json arguments = nlohmann::json::object();
};

// What the work answered, as the page gets it (a report, a result, the recovery's notices), or its
// error. A worker stopped on a folder that does not answer fails naming it. With a hook the work
// runs in this process (tests stop it at a step).
base::Result<nlohmann::ordered_json> run_history_work(const HistoryWorker& worker,
                                                      const HistoryRequest& request,
                                                      const StageHook& hook = {});

// The worker's side: reads one request from `in`, does it, writes the answer to `out`. The exit
// code.
int serve_history_request(std::istream& in, std::ostream& out, const StageHook& hook = {});

}  // namespace varnel::codex_sync
