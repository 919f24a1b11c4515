// The real program, started as a user would start it, under a throw-away HOME.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

struct Started {
    pid_t pid = -1;
    int out = -1;  // the program's standard output
};

// Starts the program without a display, its standard output on a pipe.
Started start_program(const fs::path& home, const std::vector<std::string>& extra_args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> args = {VARNEL_BINARY};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                    "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    Started started;
    if (posix_spawn(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    started.out = pipe_fds[0];
    return started;
}

// Everything the program writes until `until` appears, the stream ends or the time is up.
std::string read_output(int fd, const std::string& until, std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(20 * 1000);
    }
    return std::nullopt;
}

// The process listening on the instance socket.
pid_t instance_owner(const fs::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    pid_t pid = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) pid = peer.pid;
    }
    ::close(fd);
    return pid;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_.root() / "run");
        fs::permissions(home_.root() / "run", fs::perms::owner_all);
    }
    void TearDown() override {
        for (const auto& started : running_) {
            ::kill(started.pid, SIGTERM);
            wait_exit(started.pid, std::chrono::seconds(5));
            ::close(started.out);
        }
    }
    Started start(const std::vector<std::string>& args) {
        auto started = start_program(home_.root(), args);
        EXPECT_GT(started.pid, 0);
        return started;
    }

    varnel::testing::TempHome home_;
    std::vector<Started> running_;
};

TEST_F(ProgramTest, HeadlessPrintsOneLineAndServesThePage) {
    auto first = start({"--headless"});
    running_.push_back(first);
    const std::string output = read_output(first.out, "\n", std::chrono::seconds(20));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        output, match, std::regex("VarnelAI UI: http://127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]{64})\n")))
        << output;
    const int port = std::stoi(match[1]);
    const std::string token = match[2];

    httplib::Client client("127.0.0.1", port);
    auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<html"), std::string::npos);
    EXPECT_TRUE(page->has_header("Content-Security-Policy"));

    auto version =
        client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token}}, "{}", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->body, "\"2.1.35\"");
    auto focus =
        client.Post("/ipc/invoke/focus_main_window", {{"X-Varnel-Token", token}}, "{}", "application/json");
    EXPECT_EQ(focus->body, "false");
    auto tray = client.Post("/ipc/invoke/set_tray_language", {{"X-Varnel-Token", token}},
                            R"({"language":"zh-cn"})", "application/json");
    EXPECT_EQ(tray->body, "\"en\"");
    auto refused = client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token.substr(1) + "0"}}, "{}",
                               "application/json");
    EXPECT_EQ(refused->status, 403);

    // A second start, with or without the background switch, hands over and ends at once; its
    // web view cache check runs before the hand-over (as after an update).
    const fs::path marker = home_.root() / ".cache/cloud.tessaro.varnelai/.webview-cache-version";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--headless"},
          std::vector<std::string>{"--headless", "--bridge-background"}}) {
        fs::remove(marker);
        auto second = start_program(home_.root(), args);
        ASSERT_GT(second.pid, 0);
        EXPECT_EQ(wait_exit(second.pid, std::chrono::seconds(20)), 0);
        EXPECT_EQ(read_output(second.out, "\n", std::chrono::milliseconds(100)), "");
        ::close(second.out);
        EXPECT_TRUE(fs::exists(marker));
    }
    // The first still runs and prints nothing more.
    EXPECT_EQ(::kill(first.pid, 0), 0);
    EXPECT_EQ(read_output(first.out, "\n", std::chrono::milliseconds(200)), "");
    EXPECT_EQ(
        client.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", token}}, "{}", "application/json")->status,
        200);
}

TEST_F(ProgramTest, RestartStartsTheProgramAgainWithItsArguments) {
    auto first = start({"--headless"});
    running_.push_back(first);
    std::smatch match;
    const std::string line = read_output(first.out, "\n", std::chrono::seconds(20));
    ASSERT_TRUE(std::regex_search(line, match, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)")));
    httplib::Client client("127.0.0.1", std::stoi(match[1]));
    auto restart = client.Post("/ipc/invoke/restart_application", {{"X-Varnel-Token", match[2].str()}}, "{}",
                               "application/json");
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->body, "null");
    EXPECT_EQ(wait_exit(first.pid, std::chrono::seconds(10)), 0);
    running_.clear();

    // The new process writes its own line on the same output, with a new token.
    const std::string again = read_output(first.out, "\n", std::chrono::seconds(20));
    ASSERT_TRUE(std::regex_search(
        again, std::regex("^VarnelAI UI: http://127\\.0\\.0\\.1:[0-9]+/#token=[0-9a-f]{64}\n$")))
        << again;
    EXPECT_EQ(again.find(match[2].str()), std::string::npos);
    ::close(first.out);
    std::smatch port;
    ASSERT_TRUE(std::regex_search(again, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/#token=([0-9a-f]+)")));
    httplib::Client restarted("127.0.0.1", std::stoi(port[1]));
    auto alive = restarted.Post("/ipc/invoke/app_version", {{"X-Varnel-Token", port[2].str()}}, "{}",
                                "application/json");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);

    // The restarted program is no child of ours: its instance socket names its process.
    const pid_t restarted_pid = instance_owner(home_.root() / "run/cloud.tessaro.varnelai/instance.sock");
    ASSERT_GT(restarted_pid, 0);
    EXPECT_NE(restarted_pid, first.pid);
    ::kill(restarted_pid, SIGTERM);
    for (int i = 0; i < 250 && ::kill(restarted_pid, 0) == 0; ++i) ::usleep(20 * 1000);
    EXPECT_NE(::kill(restarted_pid, 0), 0);
}

}  // namespace
