// A worker process: it gets its input and gives its output whole, is killed when the watch says
// so (and its exit is then known), and its descriptors count as the program's own in a search for
// a file's holders, while another child of the program holding the same file is still named. The
// watch's own rule: a worker that waits without moving, wherever it waits, is killed naming where
// (as it said, or as the kernel shows its call), one suspended or running past the overall bound
// too, while one that keeps answering slowly is waited out; and a worker ends with its program.
#include "platform/worker_process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/file_holders.hpp"
#include "platform/process_names.hpp"
#include "platform/program_start.hpp"
#include "support/answer_within.hpp"
#include "support/eventually.hpp"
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

using namespace std::chrono_literals;

// A watch quick enough for a test; what it sees is the same at any bound.
WorkerProcessWatch quick_watch() {
    WorkerProcessWatch watch;
    watch.stall_bound = 400ms;
    watch.look_every = 50ms;
    return watch;
}

struct StallCase {
    const char* name;
    std::vector<std::string> arguments;  // after the program; "{fifo}" stands for a FIFO nobody writes
    WorkerStop stop;
    const char* step;  // as it said; "" when it said nothing
    bool names_fifo;
    std::chrono::milliseconds overall_bound = std::chrono::hours(1);
};

class WorkerWatch : public ::testing::TestWithParam<StallCase> {};

TEST_P(WorkerWatch, EndsAWorkerThatNoLongerMovesNamingWhereItWaits) {
    const StallCase& stall = GetParam();
    varnel::testing::TempHome home;
    const fs::path fifo = home.root() / "nobody-writes";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv{PLACE_SAYING_CHILD};
    for (const std::string& argument : stall.arguments)
        argv.push_back(argument == "{fifo}" ? fifo.string() : argument);
    if (stall.arguments.front() == "suspend") argv = {"/bin/sh", "-c", "kill -STOP $$"};
    WorkerProcessWatch watch = quick_watch();
    watch.overall_bound = stall.overall_bound;
    const auto ended =
        varnel::testing::answer_within([&] { return run_worker_process(argv, no_environment, "", watch); });
    ASSERT_TRUE(ended) << "the watch let the worker wait";
    ASSERT_TRUE(ended->ok()) << ended->error();
    const WorkerProcessEnd& end = **ended;
    EXPECT_TRUE(end.killed);
    EXPECT_EQ(end.stop, stall.stop);
    EXPECT_EQ(end.exit_code, 128 + SIGKILL);
    EXPECT_EQ(end.step, stall.step);
    if (stall.names_fifo) {
        EXPECT_EQ(end.place, fifo);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, WorkerWatch,
    ::testing::Values(
        StallCase{"WaitsWhereItSaid", {"open", "{fifo}"}, WorkerStop::stalled, "open", true},
        StallCase{"WaitsWhereItSaidNothing", {"open-unsaid", "{fifo}"}, WorkerStop::stalled, "", true},
        StallCase{"OneThreadWaitsWhileAnotherMoves",
                  {"open-beside-busy", "{fifo}"},
                  WorkerStop::stalled,
                  "open",
                  true},
        StallCase{"IsSuspended", {"suspend"}, WorkerStop::suspended, "", false},
        StallCase{"RunsPastTheOverallBound", {"busy"}, WorkerStop::overran, "", false, 600ms}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

TEST(WorkerProcess, AWorkerThatKeepsAnsweringSlowlyIsWaitedOut) {
    // Each step well inside the bound, all of them together well past it.
    const auto ended = varnel::testing::answer_within([] {
        return run_worker_process({PLACE_SAYING_CHILD, "slow", "8", "150"}, no_environment, "",
                                  quick_watch());
    });
    ASSERT_TRUE(ended) << "the worker was never ended";
    ASSERT_TRUE(ended->ok()) << ended->error();
    EXPECT_FALSE((*ended)->killed) << (*ended)->place;
    EXPECT_EQ((*ended)->output, "done");
    EXPECT_EQ((*ended)->exit_code, 0);
}

// Whether a process is gone (or only waits to be reaped: killed, with nobody left to wait for it).
bool has_ended(pid_t pid) {
    const std::vector<std::string> fields = process_state_fields("/proc/" + std::to_string(pid) + "/stat");
    return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

TEST(WorkerProcess, AWorkerEndsWithItsProgram) {
    int pid_pipe[2];
    ASSERT_EQ(::pipe(pid_pipe), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(pid_pipe[0]);
        WorkerProcessWatch watch;
        watch.look_every = 20ms;
        bool told = false;
        watch.stop_now = [&](pid_t worker) {
            if (!told) told = ::write(pid_pipe[1], &worker, sizeof worker) == sizeof worker;
            return false;
        };
        (void)run_worker_process({PLACE_SAYING_CHILD, "busy"}, no_environment, "", watch);
        ::_exit(0);
    }
    ::close(pid_pipe[1]);
    pid_t worker = 0;
    const auto read =
        varnel::testing::answer_within([&] { return ::read(pid_pipe[0], &worker, sizeof worker); });
    ::close(pid_pipe[0]);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(read && *read == static_cast<ssize_t>(sizeof worker))
        << "the program never started its worker";
    EXPECT_TRUE(varnel::testing::eventually([&] { return has_ended(worker); }, 10s))
        << "the worker outlived its program";
    if (!has_ended(worker)) ::kill(worker, SIGKILL);
}

}  // namespace
}  // namespace varnel::platform
