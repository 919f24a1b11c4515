// Wherever a history command waits, it answers within its bound, naming the place: a link out of
// the Codex home into a mount that never answers at each place Codex keeps, a mount that answers
// lookups and attributes from a cache but nothing else, a mount that stops answering in the middle
// of a run, a stuck child of the program, a suspended worker and a killed program. None of them
// leaves a lock held, and the commands answer again. A mount that answers slowly is waited out.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/sync_operation.hpp"
#include "platform/process_names.hpp"
#include "platform/program_start.hpp"
#include "support/eventually.hpp"
#include "support/hung_mount.hpp"
#include "support/served_mount.hpp"
#include "support/test_files.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_FUSE()                      \
    if (!varnel::testing::can_mount_hung_fuse()) \
    GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)"

// What "within its bound" is for one command: the watch's stall bound and the time to end the
// worker, or the status's own bound, with room for a busy machine; never "until it answers".
constexpr auto command_bound = 20s;

// A command's reply as the page gets it, with how long it took.
nlohmann::json timed_call(HistoryCommandsInChild& commands, const std::string& name,
                          nlohmann::json arguments = nlohmann::json::object()) {
    const auto began = Clock::now();
    nlohmann::json reply = commands.call(name, std::move(arguments));
    reply["seconds"] = std::chrono::duration<double>(Clock::now() - began).count();
    return reply;
}

bool answered_in_time(const nlohmann::json& reply) {
    return reply["seconds"].get<double>() < std::chrono::duration<double>(command_bound).count();
}

// The message names `place` (as the page shows it) or where its link leads.
bool names_place(const nlohmann::json& reply, const fs::path& place, const fs::path& target) {
    const std::string message = reply["value"].value("message", std::string());
    for (const std::string& named : {util::shown_path(place), util::shown_path(target), target.string()})
        if (message.starts_with(named)) return true;
    return false;
}

// The lock Codex takes for the conversation of sessions/…/rollout-t1.jsonl.
const std::string writer_lock_of_t1 = thread_id_for("rollout-t1") + ".lock";

class HungCodexPlaces : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        // Conversations Codex can lock: the sync takes their writer locks.
        builder_.uuid_conversation_ids();
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 1}});
        session_ = builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
        fs::create_directories(home() / "tmp");
        fs::create_directories(home() / "thread-writer-locks");
    }

    fs::path session_;
};

// One Codex place made a link into a hung mount, in a copy of the home of its own.
struct HungPlace {
    const char* name;
    const char* place;    // below the Codex home; "" for a pinned project
    bool home_is_a_link;  // the Codex home a link to a real folder whose `place` is the mount itself
};

const HungPlace hung_places[] = {
    {"state database", "state_5.sqlite", false},
    {"turn index", "thread_history_1.sqlite", false},
    {"global state", ".codex-global-state.json", false},
    {"history lock folder", "tmp", false},
    {"writer lock folder", "thread-writer-locks", false},
    {"backups", "backups_state/provider-sync", false},
    {"sessions", "sessions", false},
    {"archived sessions", "archived_sessions", false},
    {"pinned project", "", false},
    {"lock folder of a linked home", "tmp", true},
};

struct LaidOutPlace {
    fs::path home;    // the Codex home the commands are given
    fs::path mount;   // the hung mount
    fs::path place;   // the place as the commands reach it
    fs::path target;  // where its link leads
    nlohmann::json options = nlohmann::json::object();
    std::string hung_place;
};

LaidOutPlace lay_out(const fs::path& fixture_home, const fs::path& root, const HungPlace& hung) {
    LaidOutPlace laid;
    laid.hung_place = hung.place;
    laid.mount = root / "hung";
    fs::create_directories(laid.mount);
    const fs::path real = root / "codex";
    fs::copy(fixture_home, real, fs::copy_options::recursive);
    laid.home = hung.home_is_a_link ? root / "linked-codex" : real;
    if (hung.home_is_a_link) {
        fs::create_directory_symlink(real, laid.home);
        // The mount sits on the real folder's own place: only the link leads the home there.
        fs::remove_all(real / hung.place);
        fs::create_directories(real / hung.place);
        laid.mount = real / hung.place;
        laid.place = laid.home / hung.place;
        laid.target = laid.mount;
        return laid;
    }
    if (std::string_view(hung.place).empty()) {
        laid.place = root / "project";
        laid.target = laid.mount / "project";
        fs::create_symlink(laid.target, laid.place);
        laid.options = {{"options", {{"pinnedProjects", {laid.place.string()}}}}};
        return laid;
    }
    laid.place = real / hung.place;
    laid.target = laid.mount / fs::path(hung.place).filename();
    fs::remove_all(laid.place);
    fs::create_directories(laid.place.parent_path());
    fs::create_symlink(laid.target, laid.place);
    return laid;
}

// The start's recovery, four status calls at once, an inspection and a sync, then whether the locks
// a sync takes are free.
std::string replies_beside(const LaidOutPlace& laid) {
    ::setenv("CODEX_HOME", laid.home.c_str(), 1);
    HistoryCommandsInChild commands;
    // The start's recovery too: every history command waits for it.
    recover_history_at_start(commands.context(), laid.home);
    nlohmann::json replies;
    std::vector<std::future<nlohmann::json>> statuses;
    for (int call = 0; call < 4; ++call)
        statuses.push_back(
            std::async(std::launch::async, [&] { return timed_call(commands, "codex_desktop_running"); }));
    for (auto& status : statuses) replies["statuses"].push_back(status.get());
    replies["inspection"] = timed_call(commands, "inspect_codex_history", laid.options);
    replies["sync"] = timed_call(commands, "sync_codex_history", laid.options);
    // A lock in the hung place itself cannot be asked after.
    if (laid.hung_place != "tmp")
        replies["history lock free"] = is_lock_free(laid.home / "tmp" / "provider-sync.lock");
    if (laid.hung_place != "thread-writer-locks")
        replies["writer lock free"] = is_lock_free(laid.home / "thread-writer-locks" / writer_lock_of_t1);
    return replies.dump();
}

TEST_F(HungCodexPlaces, ALinkIntoAHungMountAtEachPlaceIsNamedWithinTheBound) {
    SKIP_WITHOUT_FUSE();
    std::vector<std::pair<const HungPlace*, std::future<varnel::testing::HungMountRun>>> runs;
    std::vector<LaidOutPlace> laid;
    for (const HungPlace& hung : hung_places) laid.push_back(lay_out(home(), root_ / hung.name, hung));
    // Side by side: each waits its bound, not after the others. Every child is started from this
    // thread before any waits (start_with_own_mount).
    std::vector<varnel::testing::OwnMountChild> started;
    for (std::size_t row = 0; row < laid.size(); ++row)
        started.push_back(varnel::testing::start_beside_hung_mount(
            laid[row].mount, [&, row] { return replies_beside(laid[row]); }));
    for (std::size_t row = 0; row < laid.size(); ++row) {
        runs.emplace_back(&hung_places[row], std::async(std::launch::async, [&, row] {
            return varnel::testing::wait_for_own_mount(started[row], 180);
        }));
    }
    for (std::size_t row = 0; row < runs.size(); ++row) {
        const HungPlace& hung = *runs[row].first;
        const LaidOutPlace& place = laid[row];
        SCOPED_TRACE(hung.name);
        const varnel::testing::HungMountRun run = runs[row].second.get();
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "a command waited on the hung mount";
        const nlohmann::json replies = nlohmann::json::parse(run.output);
        for (const nlohmann::json& status : replies["statuses"]) {
            EXPECT_TRUE(status["resolved"]) << status.dump();
            EXPECT_TRUE(answered_in_time(status)) << status.dump();
            // Where it could not tell, it says so rather than "no program holds them".
            if (status["value"]["holders"].is_array() && !status["value"]["holders"].empty()) {
                ADD_FAILURE() << "a holder found on a hung place: " << status.dump();
            }
        }
        for (const char* command : {"inspection", "sync"}) {
            SCOPED_TRACE(command);
            const nlohmann::json& reply = replies[command];
            EXPECT_TRUE(answered_in_time(reply)) << reply.dump();
            if (std::string_view(command) == "inspection" && reply["resolved"]) continue;
            EXPECT_FALSE(reply["resolved"]) << reply.dump();
            EXPECT_TRUE(names_place(reply, place.place, place.target)) << reply.dump();
        }
        if (replies.contains("history lock free")) {
            EXPECT_TRUE(replies["history lock free"]);
        }
        if (replies.contains("writer lock free")) {
            EXPECT_TRUE(replies["writer lock free"]);
        }
    }
    const app::Reply after = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(after.resolved()) << "the home beside them syncs as before: " << after.value().dump();
}

// `sessions/` on a mount that answers lookups and attributes (as from a cache) but holds a listing,
// its statistics and every open: the look before the commands reaches its file system and names it.
TEST_F(HungCodexPlaces, AMountThatAnswersOnlyFromItsCacheIsNamed) {
    SKIP_WITHOUT_FUSE();
    const fs::path sessions = home() / "sessions";
    varnel::testing::MountService cached;
    cached.answers_all = false;
    const varnel::testing::OwnMountRun run = varnel::testing::run_beside_served_mount(
        sessions, cached,
        [&] {
            HistoryCommandsInChild commands;
            nlohmann::json replies;
            replies["status"] = timed_call(commands, "codex_desktop_running");
            replies["inspection"] = timed_call(commands, "inspect_codex_history");
            replies["sync"] = timed_call(commands, "sync_codex_history");
            replies["history lock free"] = is_lock_free(home() / "tmp" / "provider-sync.lock");
            return replies.dump();
        },
        120);
    ASSERT_TRUE(run.mounted) << "the mount could not be made";
    ASSERT_TRUE(run.ended) << "a command waited on the mount";
    const nlohmann::json replies = nlohmann::json::parse(run.output);
    EXPECT_EQ(replies["status"]["value"]["notAnswering"], util::shown_path(sessions)) << replies.dump();
    for (const char* command : {"inspection", "sync"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(answered_in_time(replies[command])) << replies.dump();
        EXPECT_EQ(
            replies[command]["value"]["message"],
            util::shown_path(sessions) +
                " does not answer (its file system is not responding): nothing was read or changed. Try "
                "again once it answers.");
    }
    EXPECT_TRUE(replies["history lock free"]);
}

// A served day folder that stops answering at a step of the sync (the worker looks up a name there
// at that step, a call no file primitive makes): the watch names it as the kernel shows it. The
// mount's server has read that request, so the worker cannot end until the mount goes, and the
// answer says it holds its locks until then; once it is gone, the locks are free and the next sync
// finishes what the stopped one began.
TEST_F(HungCodexPlaces, AMountThatStopsAnsweringMidRunIsNamedAndTheNextSyncFinishes) {
    SKIP_WITHOUT_FUSE();
    const fs::path day = home() / "sessions/2025/10/01";
    fs::create_directories(day);
    varnel::testing::MountService stopping;
    stopping.stop_at_name = "stop-answering";
    const varnel::testing::OwnMountRun run = varnel::testing::run_beside_served_mount(
        day, stopping,
        [&] {
            ::setenv("VARNEL_TEST_WAIT_AT", "rollout-file", 1);
            ::setenv("VARNEL_TEST_WAIT_ON", (day / "stop-answering").c_str(), 1);
            HistoryCommandsInChild commands;
            return timed_call(commands, "sync_codex_history").dump();
        },
        120);
    ASSERT_TRUE(run.mounted) << "the mount could not be made";
    ASSERT_TRUE(run.ended) << "a command waited on the mount";
    const nlohmann::json stopped = nlohmann::json::parse(run.output);
    EXPECT_TRUE(answered_in_time(stopped)) << stopped.dump();
    EXPECT_EQ(
        stopped["value"]["message"],
        util::shown_path(day / "stop-answering") +
            " stopped answering during the sync (its file system is not responding): the sync was stopped, "
            "but its process waits on that folder and holds the history's locks until the folder answers "
            "or is unmounted. The next sync or restore finishes or rolls back what it began.");
    EXPECT_TRUE(
        varnel::testing::eventually([&] { return is_lock_free(home() / "tmp" / "provider-sync.lock"); }, 20s))
        << "the stopped worker outlived the mount";
    const app::Reply again = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(again.resolved()) << again.value().dump();
    EXPECT_NE(varnel::testing::read_text(session_).find("\"model_provider\":\"morvale\""), std::string::npos);
}

// A tool the program started waits on a file of a hung mount: the status and the sync do not wait
// on it (nor on its process's files), and it holds none of the history's files.
TEST_F(HungCodexPlaces, AStuckChildOfTheProgramHoldsNoCommand) {
    SKIP_WITHOUT_FUSE();
    const fs::path hung = root_ / "hung";
    fs::create_directories(hung);
    const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
        hung,
        [&] {
            const auto stuck = platform::start_program("/bin/cat", {"/bin/cat", (hung / "file").string()},
                                                       {"PATH=/usr/bin:/bin"});
            HistoryCommandsInChild commands;
            nlohmann::json replies;
            replies["status"] = timed_call(commands, "codex_desktop_running");
            replies["sync"] = timed_call(commands, "sync_codex_history");
            if (stuck) ::kill(*stuck, SIGKILL);
            return replies.dump();
        },
        120);
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended) << "a command waited on the stuck child";
    const nlohmann::json replies = nlohmann::json::parse(run.output);
    EXPECT_TRUE(answered_in_time(replies["status"])) << replies.dump();
    EXPECT_EQ(replies["status"]["value"]["holders"], nlohmann::json::array()) << replies.dump();
    EXPECT_TRUE(replies["sync"]["resolved"]) << replies.dump();
    EXPECT_TRUE(answered_in_time(replies["sync"])) << replies.dump();
}

// `sessions/` on a mount that answers everything, each answer 1.5 s late: the look before the
// commands and the worker are both waited out, far past the stall bound in all.
TEST_F(HungCodexPlaces, ASlowMountIsWaitedOut) {
    SKIP_WITHOUT_FUSE();
    const fs::path sessions = home() / "sessions";
    varnel::testing::MountService slow;
    slow.answer_delay = 1500ms;
    const varnel::testing::OwnMountRun run = varnel::testing::run_beside_served_mount(
        sessions, slow,
        [&] {
            HistoryCommandsInChild commands;
            nlohmann::json replies;
            replies["status"] = timed_call(commands, "codex_desktop_running");
            replies["inspection"] = timed_call(commands, "inspect_codex_history");
            return replies.dump();
        },
        180);
    ASSERT_TRUE(run.mounted) << "the mount could not be made";
    ASSERT_TRUE(run.ended) << "a command waited on the mount for ever";
    const nlohmann::json replies = nlohmann::json::parse(run.output);
    EXPECT_FALSE(replies["status"]["value"].contains("notAnswering")) << replies.dump();
    EXPECT_TRUE(replies["inspection"]["resolved"]) << replies.dump();
}

// The worker stopped with SIGSTOP in the middle of a sync: ended within the bound, saying so, its
// locks free, and the next sync finishes what it began.
TEST_F(HungCodexPlaces, ASuspendedWorkerIsEndedAndTheNextSyncFinishes) {
    ::setenv("VARNEL_TEST_SUSPEND_AT", "rollout-file", 1);
    const auto began = Clock::now();
    const app::Reply stopped = call("sync_codex_history", nlohmann::json::object());
    const auto took = Clock::now() - began;
    ::unsetenv("VARNEL_TEST_SUSPEND_AT");
    EXPECT_LT(took, command_bound);
    EXPECT_FALSE(stopped.resolved());
    EXPECT_EQ(
        stopped.value()["message"],
        "The history worker was suspended (stopped by a signal) during the sync for more than 5 seconds: the "
        "sync was stopped. The next sync or restore finishes or rolls back what it began.");
    EXPECT_TRUE(is_lock_free(home() / "tmp" / "provider-sync.lock"));
    EXPECT_TRUE(is_lock_free(home() / "thread-writer-locks" / writer_lock_of_t1));
    const app::Reply again = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(again.resolved()) << again.value().dump();
    EXPECT_NE(varnel::testing::read_text(session_).find("\"model_provider\":\"morvale\""), std::string::npos);
}

bool has_ended(pid_t pid) {
    const std::vector<std::string> fields =
        platform::process_state_fields("/proc/" + std::to_string(pid) + "/stat");
    return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

// The program killed while its worker is in the middle of a sync: the worker ends with it, the
// locks are free, and the next run finishes what it began.
TEST_F(HungCodexPlaces, AWorkerEndsWithItsKilledProgramAndTheNextSyncFinishes) {
    const fs::path linger = root_ / "worker.pid";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::setenv("VARNEL_TEST_LINGER_AT", "rollout-file", 1);
        ::setenv("VARNEL_TEST_LINGER_FILE", linger.c_str(), 1);
        HistoryCommandsInChild commands;
        commands.call("sync_codex_history");
        ::_exit(0);
    }
    pid_t worker = 0;
    const bool started = varnel::testing::eventually(
        [&] {
            std::ifstream(linger) >> worker;
            return worker > 0;
        },
        60s);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(started) << "the worker never reached the step";
    EXPECT_TRUE(varnel::testing::eventually([&] { return has_ended(worker); }, 10s))
        << "the worker outlived its program";
    if (!has_ended(worker)) ::kill(worker, SIGKILL);
    EXPECT_TRUE(varnel::testing::eventually(
        [&] { return is_lock_free(home() / "tmp" / "provider-sync.lock"); }, 10s));
    const app::Reply again = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(again.resolved()) << again.value().dump();
    EXPECT_NE(varnel::testing::read_text(session_).find("\"model_provider\":\"morvale\""), std::string::npos);
}

}  // namespace
}  // namespace varnel::codex_sync
