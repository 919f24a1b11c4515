#pragma once

// Tool actions of the two desktop clients: the request, the plan, the run with its progress event
// and the cancel. Installing and updating a desktop client opens the vendor's download page in
// the user's browser; uninstalling is left to the system's own tools.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "platform/process_environment.hpp"
#include "tools/running_actions.hpp"

namespace varnel::tools {

struct ToolActionRequest {
    std::string tool_id;
    std::string action;
    bool confirm = false;
    std::optional<std::string> working_directory;
    bool create_directory = false;
    bool force = false;
};

// camelCase keys only, or an array of the six values.
base::Result<ToolActionRequest> read_tool_action_request(const nlohmann::json& value);

struct ToolActionPlan {
    std::string tool_id;
    std::string tool_name;
    std::string action;
    bool installed = false;
    std::string command_preview;
    bool can_execute = false;
    std::vector<std::string> warnings;
    std::string external_url;
    std::optional<std::string> working_directory;
};

base::Result<ToolActionPlan> plan_tool_action(const ToolActionRequest& request);
nlohmann::ordered_json write_tool_action_plan(const ToolActionPlan& plan);

struct ToolActionResult {
    std::string tool_id;
    std::string action;
    bool success = false;
    std::string output;
    std::optional<std::int32_t> exit_code;
    bool cancelled = false;
};

nlohmann::ordered_json write_tool_action_result(const ToolActionResult& result);

// What a run needs of the application: the running actions (guarded by `running_lock`, held only
// for a check, an insertion, a removal or a cancel), the environment the browser opener gets, and
// where the progress event goes.
struct ToolActionContext {
    std::mutex& running_lock;
    std::map<std::string, RunningToolAction>& running;
    const platform::ProcessEnvironment& environment;
    std::function<void(const nlohmann::ordered_json& payload)> emit_progress;
};

base::Result<ToolActionResult> run_tool_action(ToolActionContext& context, const ToolActionRequest& request);

// True when an action of that tool was running and is now marked cancelled. The action itself goes
// on to its end; only its reported outcome changes.
bool cancel_tool_action(ToolActionContext& context, const std::string& tool_id);

// Runs a program to its end with captured output: the trimmed output (or error text when the
// output is empty). Fails with "Failed to start {}: {}" or "{} failed with exit code {}: {}".
base::Result<std::string> run_captured_process(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const platform::ProcessEnvironment& environment);

// Opens the address in the user's browser (xdg-open); the message tells the user where to go on.
// A failed hand-off fails with the opener's failure (stage "open_browser").
base::Result<std::string> open_download_page(const std::string& address,
                                             const platform::ProcessEnvironment& environment);

}  // namespace varnel::tools
