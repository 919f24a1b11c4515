// Real child processes through each of the ways the program starts one.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/open_file_limit.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The session's soft limit, low, and the hard one far above it, as most desktops start programs.
constexpr rlim_t session_soft_limit = 300;
// A descriptor of ours above that limit, which the child must not get either.
constexpr int high_descriptor = 1500;

// Runs `argv` in `folder` with `environment`: its exit code, or the launcher's error text.
using Launcher =
    std::function<base::Result<int, std::string>(const std::vector<std::string>& argv, const fs::path& folder,
                                                 const std::vector<std::string>& environment)>;

struct NamedLauncher {
    std::string name;
    Launcher run;
};

std::vector<NamedLauncher> launchers() {
    return {
        {"run_captured",
         [](const std::vector<std::string>& argv, const fs::path&,
            const std::vector<std::string>& environment) -> base::Result<int, std::string> {
             auto ran = run_captured(argv.front(), {argv.begin() + 1, argv.end()}, environment);
             if (!ran) return std::move(ran).error();
             return ran->exit_code;
         }},
        {"start_in_directory",
         [](const std::vector<std::string>& argv, const fs::path& folder,
            const std::vector<std::string>& environment) -> base::Result<int, std::string> {
             auto watched = start_in_directory(argv, folder, environment, 120s, 4096);
             if (!watched) return std::move(watched).error();
             return watched->exit_code.value_or(-1);
         }},
        {"run_for_a_while",
         [](const std::vector<std::string>& argv, const fs::path&,
            const std::vector<std::string>& environment) -> base::Result<int, std::string> {
             auto ran = run_for_a_while(argv, environment, 120s);
             if (!ran) return std::move(ran).error();
             return ran->value_or(-1);
         }},
    };
}

// This process as the program is after its start: a session that gave it a low soft limit, raised.
class ChildProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0);
        if (original_.rlim_max <= static_cast<rlim_t>(high_descriptor) + 1)
            GTEST_SKIP() << "the hard open-file limit is too low to raise from " << session_soft_limit;
        const rlimit session{session_soft_limit, original_.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
        ASSERT_EQ(raise_open_file_limit(), original_.rlim_max);
        ASSERT_EQ(session_open_file_limit(), std::optional<std::uint64_t>(session_soft_limit));
    }
    void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }

    fs::path answer() const { return home_.root() / "answer"; }
    std::vector<std::string> environment() const { return {"PATH=/usr/bin:/bin", "MARK=given"}; }
    // `sh` writing what `script` prints to the answer file.
    std::vector<std::string> shell(const std::string& script) const {
        return {"sh", "-c", "{ " + script + "; } > '" + answer().string() + "'"};
    }

    rlimit original_{};
    testing::TempHome home_;
};

TEST_F(ChildProcess, StartedProgramsGetTheSessionsSoftLimitWhileOursStaysRaised) {
    const std::string expected =
        std::to_string(session_soft_limit) + "\n" + std::to_string(original_.rlim_max) + "\n";
    for (const NamedLauncher& launcher : launchers()) {
        SCOPED_TRACE(launcher.name);
        fs::remove(answer());
        auto ran = launcher.run(shell("ulimit -Sn; ulimit -Hn"), home_.root(), environment());
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(*ran, 0);
        EXPECT_EQ(testing::read_text(answer()), expected);
        EXPECT_EQ(open_file_limit(), original_.rlim_max);
    }
}

// A program this one starts gets its standard three, the environment given and our signal mask,
// and none of our descriptors, not even those above its own limit.
TEST_F(ChildProcess, StartedProgramsGetOnlyWhatTheyAreGiven) {
    const int low = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(low, 0);
    ASSERT_EQ(::fcntl(low, F_DUPFD, high_descriptor), high_descriptor);
    ASSERT_EQ(::setenv("VARNEL_OURS", "ours", 1), 0);
    sigset_t blocked{};
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved[3]{};
    const int ignored[] = {SIGHUP, SIGPIPE, SIGXFSZ};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &saved[i]), 0);

    const std::string script = "for fd in " + std::to_string(low) + " " + std::to_string(high_descriptor) +
                               "; do [ -e /proc/$$/fd/$fd ] && echo \"open $fd\"; done; "
                               "readlink /proc/$$/fd/0; echo \"${MARK-}\" \"${VARNEL_OURS-unset}\"; pwd";
    for (const NamedLauncher& launcher : launchers()) {
        SCOPED_TRACE(launcher.name);
        fs::remove(answer());
        auto ran = launcher.run(shell(script), home_.root(), environment());
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(*ran, 0);
        const std::string text = testing::read_text(answer());
        const std::string common = "/dev/null\ngiven unset\n";
        if (launcher.name == "start_in_directory") {
            EXPECT_EQ(text, common + home_.root().string() + "\n");
        } else {
            EXPECT_EQ(text.substr(0, common.size()), common);
        }

        // A shell clears its mask: cp copies its own status unchanged.
        fs::remove(answer());
        ran = launcher.run({"cp", "/proc/self/status", answer().string()}, home_.root(), environment());
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(*ran, 0);
        // SIGUSR2 is signal 12: bit 11.
        const std::string status = testing::read_text(answer());
        EXPECT_NE(status.find("\nSigBlk:\t0000000000000800\n"), std::string::npos);
        // SIGHUP (bit 0) stays ignored as we ignore it; SIGPIPE (13) and SIGXFSZ (25), which only we
        // ignore, are back at their defaults.
        const std::size_t at = status.find("\nSigIgn:\t");
        ASSERT_NE(at, std::string::npos);
        const unsigned long long ignored_by_child = std::stoull(status.substr(at + 9, 16), nullptr, 16);
        const auto bit = [](int signal) { return 1ULL << (signal - 1); };
        EXPECT_EQ(ignored_by_child & (bit(SIGHUP) | bit(SIGPIPE) | bit(SIGXFSZ)), bit(SIGHUP)) << status;
    }

    // Our own mask is as it was.
    sigset_t now{};
    ASSERT_EQ(::pthread_sigmask(SIG_UNBLOCK, &blocked, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0);
    for (int i = 0; i < 3; ++i) ::sigaction(ignored[i], &saved[i], nullptr);
    ::close(high_descriptor);
    ::close(low);
    ::unsetenv("VARNEL_OURS");
}

// What cannot be started is known before the launcher returns, in the system's words, and
// leaves no child behind.
TEST_F(ChildProcess, AProgramThatCannotStartIsReportedAndReaped) {
    const fs::path not_executable = home_.root() / "not-executable";
    testing::write_text(not_executable, "#!/bin/sh\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        std::string name;
        std::vector<std::string> argv;
        fs::path folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no such program", {"/nonexistent-folder/program"}, home_.root(), "No such file or directory"},
        {"not executable", {not_executable.string()}, home_.root(), "Permission denied"},
    };
    for (const NamedLauncher& launcher : launchers()) {
        for (const Case& failing : cases) {
            SCOPED_TRACE(launcher.name + ": " + failing.name);
            auto ran = launcher.run(failing.argv, failing.folder, environment());
            ASSERT_FALSE(ran.ok());
            EXPECT_EQ(ran.error(), failing.error);
        }
    }
    auto watched = start_in_directory({"true"}, home_.root() / "missing", environment(), 120s, 4096);
    ASSERT_FALSE(watched.ok());
    EXPECT_EQ(watched.error(), "No such file or directory");

    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace varnel::platform
