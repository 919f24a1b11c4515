#pragma once

// Starting an installed desktop client in a working directory the user chose, and describing such
// a directory before the launch.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "platform/process_environment.hpp"
#include "tools/tool_actions.hpp"

namespace varnel::tools {

struct ToolLaunchRequest {
    std::string tool_id;
    std::optional<std::string> working_directory;
    bool create_directory = false;
};

base::Result<ToolLaunchRequest> read_tool_launch_request(const nlohmann::json& value);

struct ToolLaunchPlan {
    std::string tool_id;
    std::string tool_name;
    std::optional<std::string> executable;
    std::string working_directory;
    bool installed = false;
    bool will_create_directory = false;
};

base::Result<ToolLaunchPlan> build_launch_plan(const ToolLaunchRequest& request);
nlohmann::ordered_json write_tool_launch_plan(const ToolLaunchPlan& plan);

// Checks the folder, creates it when asked, and starts the client there. The client is watched for
// a moment: one that ends with an error by then has not started, and the failure gives its exit
// code and the first line of its error output; one still running then is left to run. The client
// gets the program's own environment.
base::Result<ToolActionResult> launch_tool(const ToolLaunchRequest& request,
                                           const platform::ProcessEnvironment& environment);

struct WorkingDirectoryInfo {
    std::string path;
    bool exists = false;
    bool is_directory = false;
    bool writable = false;
    bool empty = false;
    bool parent_exists = false;
};

// Never fails; what cannot be found out reads as false.
WorkingDirectoryInfo inspect_working_directory(const std::string& path);
nlohmann::ordered_json write_working_directory_info(const WorkingDirectoryInfo& info);

}  // namespace varnel::tools
