#include "tools/tool_actions.hpp"

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/desktop_opener.hpp"
#include "tools/tool_table.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::tools {
namespace {

constexpr std::string_view uninstall_warning = "请使用系统的软件包管理器或软件中心卸载此桌面应用。";
constexpr std::string_view uninstall_refusal = "该桌面应用请使用系统卸载程序完成卸载";
constexpr std::string_view cancelled_output = "Tool action cancelled.";

std::string trimmed_lossy(const std::string& bytes) {
    return util::trimmed(util::utf8_lossy(bytes));
}

base::Result<ToolActionResult> install_or_update_tool(const std::string& tool_id, const std::string& action,
                                                      const platform::ProcessEnvironment& environment) {
    base::Result<std::string> opened = open_download_page(tool_download_page(tool_id), environment);
    if (!opened) return std::move(opened).error();
    return ToolActionResult{tool_id, action, true, std::move(opened).value(), 0, false};
}

base::Result<ToolActionResult> uninstall_tool(const std::string&) {
    return base::tool_failure(std::string(uninstall_refusal));
}

// Step 3 of a run: the entry is made under the same hold of the lock that found none.
base::Result<std::shared_ptr<std::atomic<bool>>> register_running(ToolActionContext& context,
                                                                  const ToolActionRequest& request) {
    std::lock_guard guard(context.running_lock);
    if (context.running.count(request.tool_id) != 0) {
        return base::tool_failure("A tool action is already running for " +
                                  tool_display_name(request.tool_id));
    }
    RunningToolAction entry{request.tool_id, request.action};
    std::shared_ptr<std::atomic<bool>> flag = entry.cancel_flag;
    context.running.emplace(request.tool_id, std::move(entry));
    return flag;
}

}  // namespace

base::Result<ToolActionRequest> read_tool_action_request(const nlohmann::json& value) {
    const util::JsonNode node(value);
    util::RecordReader r(
        node, "ToolActionRequest",
        {{"toolId"}, {"action"}, {"confirm"}, {"workingDirectory"}, {"createDirectory"}, {"force"}},
        util::ArrayForm::accepted);
    ToolActionRequest request;
    r.required("toolId", request.tool_id);
    r.required("action", request.action);
    r.optional("confirm", request.confirm);
    r.optional("workingDirectory", request.working_directory);
    r.optional("createDirectory", request.create_directory);
    r.optional("force", request.force);
    if (!r.ok()) return r.error();
    return request;
}

base::Result<ToolActionPlan> plan_tool_action(const ToolActionRequest& request) {
    if (base::Status supported = check_supported_tool(request.tool_id); !supported) return supported.error();
    if (base::Status known = check_tool_action(request.action); !known) return known.error();
    ToolActionPlan plan;
    plan.tool_id = request.tool_id;
    plan.tool_name = tool_display_name(request.tool_id);
    plan.action = request.action;
    plan.installed = detect_tool_installed(request.tool_id).has_value();
    const bool uninstall = request.action == "uninstall";
    plan.command_preview =
        uninstall ? uninstall_command_preview(request.tool_id) : install_command_preview(request.tool_id);
    plan.can_execute = !plan.command_preview.empty();
    if (uninstall) plan.warnings.emplace_back(uninstall_warning);
    plan.external_url = tool_download_page(request.tool_id);
    plan.working_directory = request.working_directory;
    return plan;
}

nlohmann::ordered_json write_tool_action_plan(const ToolActionPlan& plan) {
    nlohmann::ordered_json out;
    out["toolId"] = plan.tool_id;
    out["toolName"] = plan.tool_name;
    out["action"] = plan.action;
    out["installed"] = plan.installed;
    out["commandPreview"] = plan.command_preview;
    out["canExecute"] = plan.can_execute;
    out["warnings"] = plan.warnings;
    out["externalUrl"] = plan.external_url;
    out["requiresAdmin"] = false;
    out["requiresConfirmation"] = true;
    out["workingDirectory"] = util::json_or_null(plan.working_directory);
    out["channel"] = tool_action_progress_event;
    return out;
}

nlohmann::ordered_json write_tool_action_result(const ToolActionResult& result) {
    nlohmann::ordered_json out;
    out["toolId"] = result.tool_id;
    out["action"] = result.action;
    out["success"] = result.success;
    out["output"] = result.output;
    out["exitCode"] = util::json_or_null(result.exit_code);
    out["cancelled"] = result.cancelled;
    return out;
}

base::Result<ToolActionResult> run_tool_action(ToolActionContext& context, const ToolActionRequest& request) {
    if (base::Status supported = check_supported_tool(request.tool_id); !supported) return supported.error();
    if (base::Status known = check_tool_action(request.action); !known) return known.error();
    if (!request.confirm) return base::tool_failure("Changing installed software requires confirmation.");
    base::Result<std::shared_ptr<std::atomic<bool>>> flag = register_running(context, request);
    if (!flag) return std::move(flag).error();

    base::Result<ToolActionResult> outcome =
        request.action == "uninstall"
            ? uninstall_tool(request.tool_id)
            : install_or_update_tool(request.tool_id, request.action, context.environment);
    {
        std::lock_guard guard(context.running_lock);
        context.running.erase(request.tool_id);
    }
    // A cancelled action never reports success, whatever it managed to do before it ended.
    if ((*flag)->load()) {
        outcome = ToolActionResult{
            request.tool_id, request.action, false, std::string(cancelled_output), std::nullopt, true};
    }
    if (outcome && context.emit_progress) {
        nlohmann::ordered_json payload;
        payload["toolId"] = request.tool_id;
        payload["action"] = request.action;
        payload["success"] = outcome->success;
        payload["cancelled"] = outcome->cancelled;
        context.emit_progress(payload);
    }
    return outcome;
}

bool cancel_tool_action(ToolActionContext& context, const std::string& tool_id) {
    std::lock_guard guard(context.running_lock);
    auto found = context.running.find(tool_id);
    if (found == context.running.end()) return false;
    found->second.cancel_flag->exchange(true);
    return true;
}

base::Result<std::string> run_captured_process(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const platform::ProcessEnvironment& environment) {
    base::Result<platform::CapturedProcess, std::string> ran =
        platform::run_captured(program, arguments, environment.entries());
    if (!ran) return base::tool_failure(fmt::format("Failed to start {}: {}", program, ran.error()));
    const std::string output = trimmed_lossy(ran->standard_output);
    const std::string error = trimmed_lossy(ran->standard_error);
    if (ran->exit_code != 0) {
        return base::tool_failure(fmt::format("{} failed with exit code {}: {}", program, ran->exit_code,
                                              error.empty() ? output : error));
    }
    return output.empty() ? error : output;
}

base::Result<std::string> open_download_page(const std::string& address,
                                             const platform::ProcessEnvironment& environment) {
    base::TextStatus opened = platform::open_with_desktop(address, environment.entries());
    if (!opened) return platform::opener_failure(opened.error());
    return fmt::format("已打开官方下载页：{}。请在网页中完成安装或更新，返回VarnelAI后刷新检测。", address);
}

}  // namespace varnel::tools
