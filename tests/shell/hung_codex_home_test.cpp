// The real program started while a FUSE mount that answers nothing holds ~/.codex, or is what
// ~/.codex or its config.toml links to, with or without an interrupted client write waiting: it
// still prints the line that names its page, having named the client files it could not check, and
// holds no client-write lock; the page is told which files were not checked, its commands answer,
// and the interrupted write is left for the next start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/client_ids.hpp"
#include "clients/backups.hpp"
#include "clients/client_table.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/write_intent.hpp"
#include "support/hung_mount.hpp"
#include "support/temp_home.hpp"
#include "support/test_child.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Started {
    pid_t pid = -1;
    int out = -1;
};

Started start_program(const fs::path& home) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                          "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "PATH=/usr/bin:/bin"};
    const pid_t program = varnel::testing::spawn_test_child(
        {VARNEL_BINARY, "--headless"}, env, {{pipe_fds[1], STDOUT_FILENO}, {pipe_fds[1], STDERR_FILENO}});
    ::close(pipe_fds[1]);
    return Started{program, pipe_fds[0]};
}

// What the program writes (its output and its errors) until its page's line, or until `limit`.
std::string output_until_page_line(int out, std::chrono::seconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find("VarnelAI UI: ") == std::string::npos || !text.ends_with("\n")) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{out, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(out, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The program's output to its page's line, whether it held the client-write lock then, and what
// its commands answered, a restore of Claude Desktop's backup `claude_backup` among them.
std::string start_and_ask(const fs::path& home, const std::string& claude_backup) {
    const Started program = start_program(home);
    json seen;
    seen["output"] = output_until_page_line(program.out, std::chrono::seconds(60));
    seen["client-write lock free"] = varnel::clients::lock_client_writes(std::chrono::milliseconds(0)).ok();
    std::smatch page;
    const std::string output = seen["output"];
    if (std::regex_search(output, page, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})"))) {
        httplib::Client client("127.0.0.1", std::stoi(page[1]));
        client.set_read_timeout(std::chrono::seconds(30));
        const httplib::Headers token = {{"X-Varnel-Token", page[2].str()}};
        for (const auto& [command, body] : std::vector<std::pair<std::string, std::string>>{
                 {"detect_clients", R"({"onClient":1})"},
                 {"list_config_backups", "{}"},
                 {"get_model_sync_status", "{}"},
                 {"restore_config_backup", json{{"id", claude_backup}}.dump()}}) {
            const httplib::Result answer =
                client.Post("/ipc/invoke/" + command, token, body, "application/json");
            seen["answers"][command] = answer ? json{{"status", answer->status}, {"body", answer->body}}
                                              : json{{"status", 0}, {"body", ""}};
        }
    }
    if (program.pid > 0) {
        ::kill(program.pid, SIGKILL);
        ::waitpid(program.pid, nullptr, 0);
    }
    ::close(program.out);
    return seen.dump();
}

// Where the mount that answers nothing is, and how the Codex files reach it.
enum class Layout { home_is_the_mount, home_links_into_it, config_links_into_it };

struct Case {
    const char* name;
    Layout layout;
    bool intent_waits;  // an interrupted apply of Codex's config.toml was left recorded
    std::string silent;
};

TEST(HungCodexHome, TheProgramStartsAndNamesTheClientFilesItCouldNotCheck) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const Case cases[] = {
        {"~/.codex is the mount", Layout::home_is_the_mount, false, "~/.codex"},
        {"~/.codex links into the mount", Layout::home_links_into_it, false, "~/.codex"},
        {"~/.codex links into the mount, a write waits", Layout::home_links_into_it, true, "~/.codex"},
        {"config.toml links into the mount", Layout::config_links_into_it, false, "~/.codex/config.toml"},
        {"config.toml links into the mount, a write waits", Layout::config_links_into_it, true,
         "~/.codex/config.toml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::testing::TempHome home;
        const fs::path codex = home.root() / ".codex";
        const fs::path elsewhere = home.root() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::create_directories(home.root() / "run");
        if (c.layout == Layout::home_links_into_it) {
            fs::create_directory_symlink(elsewhere / "codex", codex);
        } else {
            fs::create_directories(codex);
        }
        if (c.layout == Layout::config_links_into_it)
            fs::create_symlink(elsewhere / "config.toml", codex / "config.toml");
        // Another client's file, which answers, and a backup of it to restore.
        const fs::path claude = home.root() / ".config" / "Claude" / "claude_desktop_config.json";
        fs::create_directories(claude.parent_path());
        ASSERT_TRUE(varnel::util::atomic_write(claude, "{}\n").ok());
        const std::string claude_id(varnel::client_id::claude_desktop);
        const auto claude_backup = varnel::clients::create_config_backup(
            claude_id, varnel::clients::find_client_row(claude_id)->configurator().target_files(),
            "pre-apply");
        ASSERT_TRUE(claude_backup.ok()) << claude_backup.error().message;
        std::string intent_text;
        if (c.intent_waits) {
            const varnel::clients::WriteIntent intent{
                "apply", {}, "", {(codex / "config.toml").string()}, {}};
            ASSERT_TRUE(varnel::clients::record_write_intent(intent).ok());
            intent_text = varnel::util::read_client_file(varnel::clients::write_intent_path()).value();
        }

        const fs::path mount_point = c.layout == Layout::home_is_the_mount ? codex : elsewhere;
        const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
            mount_point, [&] { return start_and_ask(home.root(), claude_backup->id); }, 150);
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "the test's own look waited on the mount";
        const json seen = json::parse(run.output);
        const std::string output = seen["output"];
        ASSERT_NE(output.find("VarnelAI UI: http://127.0.0.1:"), std::string::npos) << output;
        const std::string silent = c.silent + " does not answer (its file system is not responding)";
        EXPECT_NE(output.find("Client files not checked for an interrupted write: " + silent),
                  std::string::npos)
            << output;
        EXPECT_TRUE(seen["client-write lock free"]) << "the start holds no lock once its page is up";

        for (const auto& [command, answer] : seen["answers"].items()) {
            SCOPED_TRACE(command);
            // A write while an earlier one waits would lose that one's way back.
            const bool refused = c.intent_waits && command == "restore_config_backup";
            EXPECT_EQ(answer["status"], refused ? 400 : 200) << answer["body"];
            if (refused) {
                EXPECT_EQ(
                    json::parse(answer["body"].get<std::string>())["message"],
                    "An interrupted change of the client files from an earlier run was neither finished "
                    "nor rolled back: restart the program to finish it, then try again.");
            }
        }
        ASSERT_EQ(seen["answers"].size(), 4u) << seen.dump();
        const json detected = json::parse(seen["answers"]["detect_clients"]["body"].get<std::string>());
        const json& recovery = detected["recovery"];
        EXPECT_EQ(recovery["outcome"], "notChecked") << detected.dump();
        EXPECT_EQ(recovery["operation"], c.intent_waits ? "apply" : "") << detected.dump();
        EXPECT_EQ(
            recovery["reason"],
            silent + (c.intent_waits ? ": an interrupted change of the client files was neither finished "
                                       "nor rolled back; the next start does it once they answer"
                                     : ": the client files were not checked at start"))
            << detected.dump();

        if (c.intent_waits) {
            const auto kept = varnel::util::read_client_file(varnel::clients::write_intent_path());
            ASSERT_TRUE(kept.ok()) << "the interrupted write is left for the next start";
            EXPECT_EQ(*kept, intent_text);
        }
    }
}

}  // namespace
