#include "tools/tool_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <system_error>

#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "platform/child_process.hpp"
#include "tools/tool_table.hpp"
#include "util/file_open.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace varnel::tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* write_probe_name = ".drossmere-write-probe";

// Created with O_EXCL, so neither a file of the user's that happens to bear the probe's name nor a
// link planted under it is written to or removed; the folder's permission answers then.
bool write_probe(const fs::path& folder) {
    const fs::path probe = folder / write_probe_name;
    base::Result<util::OpenFile> opened = util::open_regular_file(probe, util::FileOpening::create_new);
    if (!opened) {
        struct stat taken {};
        return ::lstat(probe.c_str(), &taken) == 0 && ::access(folder.c_str(), W_OK) == 0;
    }
    const int fd = opened->release();
    const bool written = ::write(fd, "probe", 5) == 5;
    const bool closed = ::close(fd) == 0;
    std::error_code ignored;
    fs::remove(probe, ignored);
    return written && closed;
}

bool folder_is_empty(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    return !error && it == fs::directory_iterator();
}

}  // namespace

base::Result<ToolLaunchRequest> read_tool_launch_request(const nlohmann::json& value) {
    const util::JsonNode node(value);
    util::RecordReader r(node, "ToolLaunchRequest", {{"toolId"}, {"workingDirectory"}, {"createDirectory"}},
                         util::ArrayForm::accepted);
    ToolLaunchRequest request;
    r.required("toolId", request.tool_id);
    r.optional("workingDirectory", request.working_directory);
    r.optional("createDirectory", request.create_directory);
    if (!r.ok()) return r.error();
    return request;
}

base::Result<ToolLaunchPlan> build_launch_plan(const ToolLaunchRequest& request) {
    if (base::Status supported = check_supported_tool(request.tool_id); !supported) return supported.error();
    ToolLaunchPlan plan;
    plan.tool_id = request.tool_id;
    plan.tool_name = tool_display_name(request.tool_id);
    if (std::optional<fs::path> executable = detect_tool_installed(request.tool_id)) {
        plan.executable = clients::path_text(*executable);
    }
    plan.installed = plan.executable.has_value();
    if (request.working_directory && !util::is_blank(*request.working_directory)) {
        plan.working_directory = *request.working_directory;
    } else {
        plan.working_directory = clients::path_text(clients::user_profile_dir());
    }
    if (request.create_directory) {
        std::error_code error;
        const fs::file_status status = fs::status(plan.working_directory, error);
        plan.will_create_directory = static_cast<bool>(error) || !fs::exists(status);
    }
    return plan;
}

nlohmann::ordered_json write_tool_launch_plan(const ToolLaunchPlan& plan) {
    nlohmann::ordered_json out;
    out["toolId"] = plan.tool_id;
    out["toolName"] = plan.tool_name;
    out["executable"] = util::json_or_null(plan.executable);
    out["workingDirectory"] = plan.working_directory;
    out["installed"] = plan.installed;
    out["willCreateDirectory"] = plan.will_create_directory;
    return out;
}

namespace {

// Long enough for a client that cannot start to say so, short enough not to keep the user waiting.
constexpr std::chrono::milliseconds start_watch{1000};
constexpr std::size_t kept_error_bytes = 4096;
constexpr std::size_t said_line_chars = 300;

// A line longer than the user is shown ends at the last word that fits, marked as cut; a line
// with no space to end at is cut where the limit falls.
std::string shortened_line(std::string_view line) {
    if (util::char_count(line) <= said_line_chars) return std::string(line);
    std::string_view kept = util::take_chars(line, said_line_chars);
    const std::size_t space = kept.find_last_of(" \t");
    if (space != std::string_view::npos && space > kept.size() / 2) kept = util::trim(kept.substr(0, space));
    return std::string(kept) + "\u2026";
}

// The first line with something on it, as the user is shown it.
std::string first_line(const std::string& bytes) {
    const std::string text = util::utf8_lossy(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = util::trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) return shortened_line(line);
        start = end + 1;
    }
    return {};
}

// A client that ended with an error while it was watched did not start, whatever the spawn said.
base::Status check_started(const ToolLaunchPlan& plan, const platform::WatchedStart& watched) {
    if (!watched.exit_code || *watched.exit_code == 0) return {};
    const std::string said = first_line(watched.standard_error);
    const std::string exited = plan.tool_name + " exited with code " + std::to_string(*watched.exit_code);
    return base::tool_failure(said.empty() ? exited + " right after it started."
                                           : exited + " right after it started: " + said);
}

}  // namespace

base::Result<ToolActionResult> launch_tool(const ToolLaunchRequest& request,
                                           const platform::ProcessEnvironment& environment) {
    base::Result<ToolLaunchPlan> plan = build_launch_plan(request);
    if (!plan) return std::move(plan).error();
    if (!plan->executable) return base::tool_failure(plan->tool_name + " was not found.");
    const fs::path folder(plan->working_directory);
    std::error_code error;
    const fs::file_status status = fs::status(folder, error);
    if (!error && fs::exists(status)) {
        if (!fs::is_directory(status))
            return base::tool_failure("The working directory path is not a directory.");
    } else {
        if (!request.create_directory) return base::tool_failure("The working directory does not exist.");
        std::error_code made;
        fs::create_directories(folder, made);
        if (made) return base::tool_failure("Failed to create the working directory: " + made.message());
    }
    base::Result<platform::WatchedStart, std::string> started = platform::start_in_directory(
        {*plan->executable}, folder, environment.entries(), start_watch, kept_error_bytes);
    if (!started) return base::tool_failure("Failed to launch the desktop app: " + started.error());
    if (base::Status ran = check_started(*plan, *started); !ran) return ran.error();
    return ToolActionResult{request.tool_id, "launch", true, *plan->executable, std::nullopt, false};
}

WorkingDirectoryInfo inspect_working_directory(const std::string& path) {
    WorkingDirectoryInfo info;
    info.path = path;
    const fs::path target(path);
    std::error_code error;
    const fs::file_status status = fs::status(target, error);
    info.exists = !error && fs::exists(status);
    info.is_directory = info.exists && fs::is_directory(status);
    if (info.is_directory) {
        info.writable = write_probe(target);
        info.empty = folder_is_empty(target);
    }
    const fs::path parent = target.parent_path();
    if (!parent.empty() && parent != target) {
        std::error_code parent_error;
        info.parent_exists = fs::exists(fs::status(parent, parent_error)) && !parent_error;
    }
    return info;
}

nlohmann::ordered_json write_working_directory_info(const WorkingDirectoryInfo& info) {
    nlohmann::ordered_json out;
    out["path"] = info.path;
    out["exists"] = info.exists;
    out["isDirectory"] = info.is_directory;
    out["writable"] = info.writable;
    out["empty"] = info.empty;
    out["parentExists"] = info.parent_exists;
    return out;
}

}  // namespace varnel::tools
