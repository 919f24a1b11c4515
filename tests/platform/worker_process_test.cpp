// A worker process: it gets its input and gives its output whole, is killed when the watch says
// so (and its exit is then known), and its descriptors count as the program's own in a search for
// a file's holders, while another child of the program holding the same file is still named.
#include "platform/worker_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/file_holders.hpp"
#include "platform/program_start.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> no_environment{"PATH=/usr/bin:/bin"};

TEST(WorkerProcess, GetsItsInputAndGivesItsOutputWhole) {
    // More than a pipe holds, both ways: neither side may wait on the other.
    const std::string input(300'000, 'x');
    auto ended = run_worker_process({"/bin/cat"}, no_environment, input, {});
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(ended->output, input);
    EXPECT_EQ(ended->exit_code, 0);
    EXPECT_FALSE(ended->killed);
}

TEST(WorkerProcess, IsKilledWhenTheWatchSaysSoAndItsEndIsKnown) {
    int looks = 0;
    WorkerProcessWatch watch;
    watch.look_every = std::chrono::milliseconds(50);
    watch.stop_now = [&](pid_t) { return ++looks == 3; };
    auto ended =
        run_worker_process({"/bin/sh", "-c", "echo started; exec sleep 600"}, no_environment, "", watch);
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_TRUE(ended->killed);
    EXPECT_EQ(ended->exit_code, 128 + SIGKILL);
    EXPECT_EQ(looks, 3);
}

TEST(WorkerProcess, ItsFilesAreTheProgramsOwnButAnotherChildsAreNot) {
    varnel::testing::TempHome home;
    const fs::path file = home.root() / "held.jsonl";
    varnel::testing::write_text(file, "{}\n");
    const std::string hold = "exec 3<'" + file.string() + "'; exec sleep 600";

    // A child of the program that is no worker of it, holding the file.
    const auto other = start_program("/bin/sh", {"/bin/sh", "-c", hold}, no_environment);
    ASSERT_TRUE(other.ok()) << other.error();

    std::vector<std::int64_t> holders_seen;
    WorkerProcessWatch watch;
    watch.look_every = std::chrono::milliseconds(50);
    watch.stop_now = [&](pid_t worker) {
        const std::vector<FileHolder> holders = find_file_holders(WatchedFiles{{file}, {}});
        // Until both hold it: the shells open it once started.
        const std::string fd_target = "/proc/" + std::to_string(worker) + "/fd/3";
        if (!fs::exists(fs::symlink_status(fd_target)) || holders.empty()) return false;
        for (const FileHolder& holder : holders) holders_seen.push_back(holder.pid);
        return true;
    };
    auto ended = run_worker_process({"/bin/sh", "-c", hold}, no_environment, "", watch);
    ::kill(*other, SIGKILL);
    ::waitpid(*other, nullptr, 0);
    ASSERT_TRUE(ended.ok()) << ended.error();
    EXPECT_EQ(holders_seen, std::vector<std::int64_t>{*other});
}

}  // namespace
}  // namespace varnel::platform
