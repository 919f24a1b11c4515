// The real program started while ~/.codex is a FUSE mount that answers nothing: it still prints the
// line that names its page, having named the client folder it could not check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hung_mount.hpp"
#include "support/temp_home.hpp"
#include "support/test_child.hpp"

namespace {

namespace fs = std::filesystem;

// What the program writes (its output and its errors) until its page's line, or until `limit`.
std::string start_output(const fs::path& home, std::chrono::seconds limit) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                          "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                          "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                          "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                          "PATH=/usr/bin:/bin"};
    const pid_t program = varnel::testing::spawn_test_child(
        {VARNEL_BINARY, "--headless"}, env, {{pipe_fds[1], STDOUT_FILENO}, {pipe_fds[1], STDERR_FILENO}});
    ::close(pipe_fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (program > 0 && text.find("VarnelAI UI: ") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (program > 0) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }
    return text;
}

TEST(HungCodexHome, TheProgramStartsAndNamesTheFolderItCouldNotCheck) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    varnel::testing::TempHome home;
    const fs::path codex = home.root() / ".codex";
    fs::create_directories(codex);
    fs::create_directories(home.root() / "run");
    const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
        codex, [&] { return start_output(home.root(), std::chrono::seconds(60)); }, 90);
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended);
    EXPECT_NE(run.output.find("VarnelAI UI: http://127.0.0.1:"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Client files not checked for an interrupted write: ~/.codex does not answer"),
              std::string::npos)
        << run.output;
}

}  // namespace
