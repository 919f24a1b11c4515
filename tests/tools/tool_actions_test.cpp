/*
 * Runs tool actions and client launches against shell scripts placed in a temporary home, then
 * reads the files those scripts leave there to learn whether, where and with what arguments they
 * ran. The action tests share a lock, a map of running actions and a list of sent events. A test
 * that cancels first polls the map until the action has registered. The launch tests put a client
 * script under Applications and compare the answer for a client that ends at once with that for
 * one that keeps running. Messages are compared word for word, so changing a text in the tool code
 * breaks these tests.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/test_files.hpp"
#include "tools/tool_actions.hpp"
#include "tools/tool_launch.hpp"

namespace varnel::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::varnel::testing::read_text;

// Spells out long expected messages. A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Writes a script in place of whatever the path held, so a test can swap a program by calling this
// again with the same path.
void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing, so the script must be closed before a test starts it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // Sets the mode to 0700. A newly created file has no execute bit, and without it the script
    // could not be started by its path.
    fs::permissions(path, fs::perms::owner_all);
}

// A stand-in for xdg-open on the PATH the children get: it records its arguments and, while the
// file "hold" exists, waits.
class ToolActions : public ::testing::Test {
protected:
    ToolActions() {
        bin = home.root() / "bin";
        write_script(bin / "xdg-open",
                     "echo \"$@\" >> \"$HOME/opened\"\n"
                     "while [ -e \"$HOME/hold\" ]; do sleep 0.02; done\n");
    }

    // A mutex cannot be copied, so the context works on the fixture's own lock. The callback
    // captures the fixture too, so a context must not outlive the test that made it.
    ToolActionContext context() {
        return ToolActionContext{lock, running, environment, [this](const nlohmann::ordered_json& payload) {
                                     // The cancel test runs its action on another thread, so an
                                     // event can arrive from there. The list has its own mutex, so
                                     // the callback never needs the one that guards the map of
                                     // running actions.
                                     std::lock_guard guard(events_lock);
                                     events.push_back(payload);
                                 }};
    }

    // Polls up to 500 times with 10 ms between tries, about five seconds, until the tool has an
    // entry in the map. It returns void because FAIL() leaves the function with a plain return.
    void wait_until_running(const std::string& tool_id) {
        for (int i = 0; i < 500; ++i) {
            {
                // The guard's block ends before the sleep. Holding the lock while sleeping would
                // keep the action from registering, which is the very thing being waited for.
                std::lock_guard guard(lock);
                if (running.count(tool_id) != 0) return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the action never started";
    }

    varnel::testing::TempHome home;
    fs::path bin;
    // Members are initialised before the constructor's body runs, so the bin path is still empty
    // here and is built again from home. Home must therefore stay declared above this member.
    platform::ProcessEnvironment environment{std::map<std::string, std::string>{
        {"PATH", (home.root() / "bin").string() + ":/usr/bin:/bin"}, {"HOME", home.root().string()}}};
    // Guards the map below. A test that looks at the map while an action runs on another thread
    // must hold it.
    std::mutex lock;
    std::map<std::string, RunningToolAction> running;
    std::mutex events_lock;
    std::vector<nlohmann::ordered_json> events;
};

// Confirmation defaults to true so that tests about other rules get past that check. Pass false to
// test the check itself.
ToolActionRequest request(const std::string& tool, const std::string& action, bool confirm = true) {
    ToolActionRequest made;
    made.tool_id = tool;
    made.action = action;
    made.confirm = confirm;
    return made;
}

TEST(ToolActionPlan, ChecksAndPlans) {
    struct Case {
        const char* name;
        ToolActionRequest request;
        const char* error;
    };
    // Tool ids match exactly: letter case and surrounding blanks count, and the message quotes the
    // id as it was given. The tool is checked before the action, so a request with both wrong
    // names the tool.
    const Case refused[] = {
        {"letter case differs", request("Codex-Desktop", "install"),
         "Tool 'Codex-Desktop' is not supported."},
        {"surrounding blanks", request(" claude-desktop", "install"),
         "Tool ' claude-desktop' is not supported."},
        {"both wrong reports the tool", request("x", "nuke"), "Tool 'x' is not supported."},
        {"unknown action", request("codex-desktop", "repair"),
         "Only install, update, and uninstall actions are supported."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        auto plan = plan_tool_action(c.request);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error().message, c.error);
    }

    // Planning does not ask for confirmation; running does. The folder does not exist and is still
    // reported unchanged, because a plan only describes the action.
    ToolActionRequest uninstall = request("claude-desktop", "uninstall", false);
    uninstall.working_directory = "/nowhere/at all";
    const nlohmann::ordered_json plan = write_tool_action_plan(*plan_tool_action(uninstall));
    EXPECT_EQ(plan["commandPreview"], "");
    EXPECT_EQ(plan["canExecute"], false);
    EXPECT_EQ(plan["warnings"],
              nlohmann::ordered_json::array({"请使用系统的软件包管理器或软件中心卸载此桌面应用。"}));
    EXPECT_EQ(plan["externalUrl"], "https://claude.ai/download");
    EXPECT_EQ(plan["workingDirectory"], "/nowhere/at all");
    EXPECT_EQ(plan["channel"], "tool-action://progress");

    const nlohmann::ordered_json install =
        write_tool_action_plan(*plan_tool_action(request("codex-desktop", "install")));
    EXPECT_EQ(install["toolName"], "ChatGPT Desktop");
    EXPECT_EQ(install["commandPreview"], "打开 Codex 下载页；完成安装后返回VarnelAI刷新检测");
    EXPECT_EQ(install["canExecute"], true);
    EXPECT_EQ(install["requiresConfirmation"], true);
    EXPECT_EQ(install["requiresAdmin"], false);
    // A request without a folder gives JSON null here, not an empty string.
    EXPECT_TRUE(install["workingDirectory"].is_null());
}

// The request can be an object with named fields or an array read by position. Unknown tools and
// actions are the planner's concern; the reader refuses a request that lacks the tool id.
TEST(ToolActionRequestReader, ObjectOrArrayForm) {
    auto object = read_tool_action_request(nlohmann::json{
        {"toolId", "codex-desktop"}, {"action", "update"}, {"confirm", true}, {"removeConfig", true}});
    ASSERT_TRUE(object.ok());
    EXPECT_TRUE(object->confirm);
    // The fifth element is the array's only true value and must land in create_directory. If the
    // positions shifted by one, the flag would read null or false and the check below would fail.
    auto array = read_tool_action_request(
        nlohmann::json::array({"claude-desktop", "install", false, nullptr, true, false}));
    ASSERT_TRUE(array.ok());
    EXPECT_TRUE(array->create_directory);
    EXPECT_FALSE(read_tool_action_request(nlohmann::json{{"action", "install"}}).ok());
}

TEST_F(ToolActions, InstallOpensTheDownloadPageAndReportsIt) {
    ToolActionContext ctx = context();
    auto unconfirmed = run_tool_action(ctx, request("claude-desktop", "install", false));
    ASSERT_FALSE(unconfirmed.ok());
    EXPECT_EQ(unconfirmed.error().message, "Changing installed software requires confirmation.");
    // The opener script would have created this file, so its absence shows that the refusal came
    // before anything was started.
    EXPECT_FALSE(fs::exists(home.root() / "opened"));

    auto installed = run_tool_action(ctx, request("claude-desktop", "install"));
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(write_tool_action_result(*installed),
              (nlohmann::ordered_json{{"toolId", "claude-desktop"},
                                      {"action", "install"},
                                      {"success", true},
                                      {"output",
                                       "已打开官方下载页：https://claude.ai/"
                                       "download。请在网页中完成安装或更新，返回VarnelAI后刷新检测。"},
                                      {"exitCode", 0},
                                      {"cancelled", false}}));
    // The script appends one line per call, so exactly one line means that the page was opened
    // once and that the refused run opened nothing.
    EXPECT_EQ(read_text(home.root() / "opened"), "https://claude.ai/download\n");
    ASSERT_EQ(events.size(), 1u);
    // Compares the dumped text, so the order of the keys counts as well as their values. The event
    // is shorter than the result: it carries neither the output nor the exit code.
    EXPECT_EQ(events[0].dump(),
              R"({"toolId":"claude-desktop","action":"install","success":true,"cancelled":false})");

    // The planner accepts an uninstall, but running one is an error. It sends no event, so the
    // count stays at the single one from the install.
    auto uninstall = run_tool_action(ctx, request("codex-desktop", "uninstall"));
    ASSERT_FALSE(uninstall.ok());
    EXPECT_EQ(uninstall.error().message, "该桌面应用请使用系统卸载程序完成卸载");
    EXPECT_EQ(events.size(), 1u);
    // Each run must take its entry out of the map again, refused ones included. An entry left
    // behind would make the next action for that tool fail as already running.
    EXPECT_TRUE(running.empty());
}

TEST_F(ToolActions, TheOpenerFailingIsAFailureNotASuccess) {
    write_script(bin / "xdg-open", "echo 'no browser' >&2\nexit 3\n");
    ToolActionContext ctx = context();
    auto failed = run_tool_action(ctx, request("codex-desktop", "update"));
    ASSERT_FALSE(failed.ok());
    // The opener's own output is no message for the user; the stage tells the page to offer the address.
    EXPECT_EQ(failed.error().message, "xdg-open failed with exit code 3");
    EXPECT_EQ(failed.error().stage, std::optional<std::string>("open_browser"));

    fs::remove(bin / "xdg-open");
    // The PATH is narrowed to the test's folder alone. With /usr/bin still on it, an xdg-open
    // installed on the machine could be found and a real browser opened.
    environment.set("PATH", bin.string());
    failed = run_tool_action(ctx, request("codex-desktop", "update"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "Failed to start xdg-open: No such file or directory");
    EXPECT_EQ(failed.error().stage, std::optional<std::string>("open_browser"));
    // A failed opener is reported through the returned error alone; listeners get no event for it.
    EXPECT_TRUE(events.empty());
}

TEST_F(ToolActions, OneRunPerToolAndACancelReportsCancelled) {
    // The hold file must exist before the action starts. Otherwise the script could end before the
    // second request and the cancel reach it.
    std::ofstream(home.root() / "hold") << "";
    ToolActionContext ctx = context();
    // The run does not return while the opener is waiting, so it needs a thread of its own to
    // leave this one free to send the second request and the cancel.
    auto first = std::async(std::launch::async,
                            [&] { return run_tool_action(ctx, request("codex-desktop", "update")); });
    wait_until_running("codex-desktop");

    // The running action is an update and this is an install, and it is still refused: the limit
    // is one run per tool, not one per action.
    auto second = run_tool_action(ctx, request("codex-desktop", "install"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message, "A tool action is already running for ChatGPT Desktop");
    EXPECT_FALSE(cancel_tool_action(ctx, "claude-desktop"));
    EXPECT_FALSE(cancel_tool_action(ctx, "not-a-tool"));
    EXPECT_TRUE(cancel_tool_action(ctx, "codex-desktop"));
    EXPECT_TRUE(cancel_tool_action(ctx, "codex-desktop"));

    // The later run in this test uses the same script and would wait for as long as this file
    // exists.
    fs::remove(home.root() / "hold");
    auto result = first.get();
    // A cancelled run is an ordinary result, not an error: success is false, cancelled is true and
    // there is no exit code. It also sends its event, unlike a failed opener.
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_FALSE(result->success);
    EXPECT_TRUE(result->cancelled);
    EXPECT_FALSE(result->exit_code.has_value());
    EXPECT_EQ(result->output, "Tool action cancelled.");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["success"], false);
    EXPECT_EQ(events[0]["cancelled"], true);

    // Once the run has ended a cancel finds nothing and says so; the next run is not cancelled.
    EXPECT_FALSE(cancel_tool_action(ctx, "codex-desktop"));
    auto next = run_tool_action(ctx, request("codex-desktop", "update"));
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->success);
}

// Launches are checked through the record file the client writes. Its path reaches the script only
// through the environment handed to the launch, so a filled record also proves that the
// environment was passed on.
class ToolLaunch : public ::testing::Test {
protected:
    ToolLaunch() {
        // A small test client: records its working directory and arguments.
        write_script(home.root() / "Applications" / "claude-test.AppImage",
                     "pwd > \"$LAUNCH_RECORD\"\necho \"$#\" >> \"$LAUNCH_RECORD\"\n");
    }
    varnel::testing::TempHome home;
    platform::ProcessEnvironment environment{std::map<std::string, std::string>{
        {"PATH", "/usr/bin:/bin"}, {"LAUNCH_RECORD", (home.root() / "record").string()}}};

    std::string wait_for_record() {
        for (int i = 0; i < 500; ++i) {
            const std::string text = read_text(home.root() / "record");
            // The script writes its two lines one after the other, so a read can catch the first
            // alone. With no line break or just one, both searches agree: "/x\n" gives 2 and 2.
            // With both lines they differ: "/x\n0\n" gives 2 and 4.
            if (text.find('\n') != text.rfind('\n')) return text;
            std::this_thread::sleep_for(10ms);
        }
        // After about five seconds the text is returned as it stands, so the caller's comparison
        // shows what was missing.
        return read_text(home.root() / "record");
    }
};

TEST_F(ToolLaunch, StartsTheClientInTheCheckedFolder) {
    // The blank in the name would split the path if it went through a shell unquoted, and the test
    // does not create the parent "work", so creation has to cover both levels.
    const fs::path folder = home.root() / "work" / "new project";
    ToolLaunchRequest launch{"claude-desktop", folder.string(), false};
    auto refused = launch_tool(launch, environment);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The working directory does not exist.");
    EXPECT_FALSE(fs::exists(folder));

    launch.create_directory = true;
    EXPECT_TRUE(build_launch_plan(launch)->will_create_directory);
    auto started = launch_tool(launch, environment);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->output, (home.root() / "Applications" / "claude-test.AppImage").string());
    EXPECT_FALSE(started->exit_code.has_value());
    // The client ran in that folder, with no arguments, and with the program's environment.
    EXPECT_EQ(wait_for_record(), folder.string() + "\n0\n");
}

// The client is watched for a moment after it starts: what it says before it ends is its answer.
TEST_F(ToolLaunch, AClientThatEndsAtOnceWithAnErrorDidNotStart) {
    const fs::path client = home.root() / "Applications" / "ChatGPT.AppImage";
    struct Case {
        const char* name;
        std::string body;
        std::string error;  // empty: the launch succeeds
    };
    // The first line that is not blank becomes the reason. A client killed by signal 9 counts as
    // exit code 128 + 9 = 137. The reason is cut at 300 characters: "fatal:" is 6, and 58 times "
    // word" adds 290, giving 296, while one more word would make 301. Without a space to cut at,
    // exactly 300 characters stay. Exit code 0 is a success even with text on standard error.
    const Case cases[] = {
        {"an error with its reason",
         "echo >&2\necho 'fatal: cannot start' >&2\necho 'more detail' >&2\nexit 3\n",
         "ChatGPT Desktop exited with code 3 right after it started: fatal: cannot start"},
        {"an error without words", "exit 5\n", "ChatGPT Desktop exited with code 5 right after it started."},
        {"killed", "kill -9 $$\n", "ChatGPT Desktop exited with code 137 right after it started."},
        {"a long error, cut after its last whole word",
         "printf 'fatal:' >&2\nprintf ' word%.0s' $(seq 1 80) >&2\nexit 4\n",
         "ChatGPT Desktop exited with code 4 right after it started: fatal:" + repeated(" word", 58) +
             "\u2026"},
        {"a long error without a space, cut where the limit falls",
         "printf 'x%.0s' $(seq 1 400) >&2\nexit 4\n",
         "ChatGPT Desktop exited with code 4 right after it started: " + std::string(300, 'x') + "\u2026"},
        {"a client that hands over to another process and ends", "echo 'handing over' >&2\nexit 0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_script(client, c.body);
        auto launched =
            launch_tool(ToolLaunchRequest{"codex-desktop", home.root().string(), false}, environment);
        if (c.error.empty()) {
            ASSERT_TRUE(launched.ok()) << launched.error().message;
            EXPECT_TRUE(launched->success);
            EXPECT_EQ(launched->output, client.string());
        } else {
            ASSERT_FALSE(launched.ok());
            EXPECT_EQ(launched.error().message, c.error);
            EXPECT_EQ(launched.error().code, base::ErrorCode::tool_operation_failed);
        }
    }
}

TEST_F(ToolLaunch, AClientStillRunningAfterTheMomentRunsOnAndMayWriteFreely) {
    const fs::path client = home.root() / "Applications" / "ChatGPT.AppImage";
    // The script notes its shell's process id. Its last command is an exec, which keeps that id,
    // so the number still names the client while it sleeps at the end.
    const fs::path pid_file = home.root() / "client-pid";
    const fs::path wrote = home.root() / "wrote-it-all";
    // Past the moment it writes far more than a pipe holds to its standard error, notes when every
    // write went through (none blocked, none refused), then waits.
    write_script(client, "echo $$ > '" + pid_file.string() +
                             "'\necho 'starting' >&2\nsleep 1.3\n"
                             "if head -c 300000 /dev/zero | tr '\\0' x >&2; then touch '" +
                             wrote.string() + "'; fi\nexec sleep 30\n");
    auto launched = launch_tool(ToolLaunchRequest{"codex-desktop", home.root().string(), false}, environment);
    ASSERT_TRUE(launched.ok()) << launched.error().message;
    EXPECT_TRUE(launched->success);
    EXPECT_FALSE(launched->exit_code.has_value());
    const pid_t pid = std::stoi(read_text(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "the client no longer runs";
    bool written = false;
    // The client writes 300000 bytes, while a Linux pipe holds 65536 by default, so a pipe nobody
    // reads would block it and a closed one would end the write early. The marker file appears
    // only after the whole write succeeded.
    for (int i = 0; i < 500 && !written; ++i) {
        written = fs::exists(wrote);
        if (!written) std::this_thread::sleep_for(10ms);
    }
    // These checks do not end the test when they fail, so the kill below is still reached and the
    // client does not linger for its 30 seconds.
    EXPECT_TRUE(written) << "the client could not write to its standard error";
    EXPECT_EQ(::kill(pid, 0), 0) << "the client ended after writing";
    ::kill(pid, SIGKILL);
}

TEST_F(ToolLaunch, RefusedLaunches) {
    std::ofstream(home.root() / "a-file") << "x";
    struct Case {
        const char* name;
        ToolLaunchRequest request;
        std::string error;
    };
    // Asking for the folder to be created does not replace a file of that name. The second case
    // works because the fixture installs a client for claude-desktop only.
    const Case cases[] = {
        {"a file, not a folder",
         {"claude-desktop", (home.root() / "a-file").string(), true},
         "The working directory path is not a directory."},
        {"a client that is not installed",
         {"codex-desktop", home.root().string(), false},
         "ChatGPT Desktop was not found."},
        {"an unknown tool", {"vim", std::nullopt, false}, "Tool 'vim' is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = launch_tool(c.request, environment);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, c.error);
    }
    // The first case names a tool whose client is installed, so a missing record shows that the
    // folder was checked before the client was started.
    EXPECT_FALSE(fs::exists(home.root() / "record"));
}

TEST_F(ToolLaunch, TheDefaultFolderIsTheHomeFolder) {
    // No folder and a folder of blanks mean the same thing. Creation is requested in both rounds,
    // yet the plan announces none because the home folder exists. A client that is not installed
    // is reported in the plan and is not an error at this stage.
    for (const std::optional<std::string>& folder :
         {std::optional<std::string>(), std::optional<std::string>("   ")}) {
        auto plan = build_launch_plan(ToolLaunchRequest{"codex-desktop", folder, true});
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(plan->working_directory, home.root().string());
        EXPECT_FALSE(plan->installed);
        EXPECT_FALSE(plan->will_create_directory);
    }
}

TEST_F(ToolLaunch, InspectingFolders) {
    const fs::path empty = home.root() / "empty";
    fs::create_directories(empty);
    const fs::path locked = home.root() / "locked";
    fs::create_directories(locked);
    // Leaves reading and entering the folder allowed but not creating files in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    std::ofstream(home.root() / "file") << "x";
    struct Case {
        std::string path;
        bool exists, is_directory, writable, empty, parent_exists;
    };
    // A path that is not a folder is reported as neither writable nor empty, whether it is a file
    // or does not exist. Only the direct parent counts: "missing" has one, "missing/deeper" does
    // not. The root folder is reported as having no parent.
    const Case cases[] = {
        {empty.string(), true, true, true, true, true},
        {home.root().string(), true, true, true, false, true},
        {(home.root() / "file").string(), true, false, false, false, true},
        {(home.root() / "missing").string(), false, false, false, false, true},
        {(home.root() / "missing" / "deeper").string(), false, false, false, false, false},
        {"/", true, true, ::geteuid() == 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const WorkingDirectoryInfo info = inspect_working_directory(c.path);
        EXPECT_EQ(info.path, c.path);
        EXPECT_EQ(info.exists, c.exists);
        EXPECT_EQ(info.is_directory, c.is_directory);
        // Whether the root folder takes writes depends on how it is mounted as well as on the
        // user, so the table's value for it is not compared.
        if (c.path != "/") {
            EXPECT_EQ(info.writable, c.writable);
        }
        EXPECT_EQ(info.empty, c.empty);
        EXPECT_EQ(info.parent_exists, c.parent_exists);
    }
    // Inspecting must leave nothing behind, or a folder reported as empty would no longer be so.
    EXPECT_TRUE(fs::is_empty(empty));
    // A file of the user's under the probe's name is neither overwritten nor removed.
    std::ofstream(empty / ".drossmere-write-probe") << "mine";
    EXPECT_TRUE(inspect_working_directory(empty.string()).writable);
    EXPECT_EQ(read_text(empty / ".drossmere-write-probe"), "mine");
    // Root passes over permission bits and could write to this folder, so the check holds for
    // other users only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(inspect_working_directory(locked.string()).writable);
    }
    fs::permissions(locked, fs::perms::owner_all);
}

}  // namespace
}  // namespace varnel::tools
