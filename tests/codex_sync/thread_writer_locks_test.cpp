// The history sync and restore keep Codex's writer-lock protocol for every session file they
// change. A process of the test's own (codex_writer) follows that protocol as Codex does; started at
// each step of a sync and of a restore it is turned away while the operation holds the lock and
// writes once it is released, so none of its lines is lost; one that holds a conversation first
// refuses the operation before anything changes. The operation's short hold of the coordination
// lock only delays a Codex that starts, and a lock file unlinked by its releaser under our open is
// never counted as ours.
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/thread_writer_locks.hpp"
#include "support/eventually.hpp"
#include "support/holding_child.hpp"
#include "support/test_child.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

extern char** environ;

namespace varnel::codex_sync {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr int lines_per_writer = 40;

std::string conversation_uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "0199a1b2-c3d4-7e5f-8a9b-%012d", n);
    return text;
}

std::string session_name(int n) {
    return "rollout-2025-09-30T08-12-44-" + conversation_uuid(n) + ".jsonl";
}

// Spawns a program with arguments; its process id.
pid_t spawn(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return varnel::testing::spawn_test_child(argv);
}

// The exit status of a child, or -1 when it did not exit normally.
int exit_status(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// One codex_writer run and the status files it leaves.
class CodexWriter {
public:
    CodexWriter(const fs::path& codex_home, const std::string& id, const fs::path& session,
                const fs::path& status, bool hold)
        : status_(status) {
        fs::create_directories(status_);
        pid_ = spawn(CODEX_WRITER, {codex_home.string(), id, session.string(),
                                    std::to_string(lines_per_writer), status_.string(), hold ? "1" : "0"});
    }
    ~CodexWriter() {
        if (pid_ > 0 && !exited_) {
            stop();
            (void)finish();
        }
    }
    pid_t pid() const { return pid_; }
    bool has(const char* mark) const { return fs::exists(status_ / mark); }
    // Waits for one of the marks; the first of them that is there.
    std::string first_of(std::initializer_list<const char*> marks) const {
        std::string seen;
        (void)varnel::testing::eventually(
            [&] {
                for (const char* mark : marks) {
                    if (seen.empty() && has(mark)) seen = mark;
                }
                return !seen.empty();
            },
            60s);
        return seen;
    }
    void stop() const { write_text(status_ / "stop", ""); }
    // Its exit status once it ended.
    int finish() {
        exited_ = true;
        return exit_status(pid_);
    }

private:
    fs::path status_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The numbered lines after a session file's first line: how many, and whether they run 0, 1, …
std::pair<int, bool> numbered_lines(const fs::path& session) {
    std::istringstream lines(read_text(session));
    std::string line;
    int count = 0;
    bool in_order = true;
    while (std::getline(lines, line)) {
        const auto at = line.find(R"("seq":)");
        if (at == std::string::npos) continue;
        in_order = in_order && std::stoi(line.substr(at + 6)) == count;
        ++count;
    }
    return {count, in_order};
}

std::string first_line(const fs::path& file) {
    const std::string text = read_text(file);
    return text.substr(0, text.find('\n'));
}

class ThreadWriterLocksTest : public HistoryCommandTest<> {
protected:
    static constexpr int conversations = 12;

    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{conversation_uuid(0), "openai", 1}});
        for (int n = 0; n < conversations; ++n) {
            const std::string folder = n % 3 == 2 ? "archived_sessions/" : "sessions/2025/09/30/";
            sessions_.push_back(builder_.rollout(folder + session_name(n), "openai"));
        }
    }

    fs::path status_folder(const std::string& name) const { return root_ / "writers" / name; }

    std::size_t backup_count() const {
        const fs::path folder = history_backups_root(home());
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    HistorySyncOptions sync_to(const std::string& provider) const {
        HistorySyncOptions options;
        options.target_provider = provider;
        return options;
    }

    std::vector<fs::path> sessions_;
};

// A writer started at a step of an operation, once: the hook waits until it has found the
// coordination lock held, been refused its conversation's lock or written all its lines, and keeps
// which came first.
struct WriterAtStep {
    std::string step;
    std::string seen;
    std::unique_ptr<CodexWriter> writer;
};

StageHook start_writer_at(WriterAtStep& at, const fs::path& home, int conversation, const fs::path& session,
                          const fs::path& status) {
    return [&at, home, conversation, session, status](std::string_view reached) {
        if (reached != at.step || at.writer) return;
        at.writer =
            std::make_unique<CodexWriter>(home, conversation_uuid(conversation), session, status, false);
        at.seen = at.writer->first_of({"coordination-waited", "refused", "done"});
    };
}

struct StepCase {
    const char* step;
    // "coordination-waited" while the operation takes its locks, "refused" while it holds them,
    // "done" once it has let them go.
    const char* writer_meets;
};

TEST_F(ThreadWriterLocksTest, AWriterStartedAtEachStepOfASyncWaitsForItAndLosesNoLine) {
    const StepCase cases[] = {
        {"writer-lock-opened", "coordination-waited"},
        {"backup-databases", "refused"},
        {"backup-rollout-file", "refused"},
        {"backup-complete", "refused"},
        {"database", "refused"},
        {"rollout-files", "refused"},
        {"rollout-file-read", "refused"},
        {"rollout-file", "refused"},
        {"workspace", "refused"},
        {"prune", "done"},
    };
    int conversation = 0;
    bool to_morvale = true;
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string target = to_morvale ? "morvale" : "openai";
        to_morvale = !to_morvale;
        const fs::path session = sessions_[static_cast<std::size_t>(conversation % conversations)];
        WriterAtStep at{c.step, "", nullptr};
        auto synced = run_provider_sync(home(), sync_to(target),
                                        start_writer_at(at, home(), conversation % conversations, session,
                                                        status_folder("sync-" + std::string(c.step))));
        ++conversation;
        ASSERT_TRUE(synced) << synced.error().message;
        ASSERT_TRUE(at.writer) << "the step was reached";
        EXPECT_EQ(at.seen, c.writer_meets);
        EXPECT_EQ(at.writer->finish(), 0);
        EXPECT_NE(first_line(session).find("\"model_provider\":\"" + target + "\""), std::string::npos);
        EXPECT_EQ(numbered_lines(session), std::make_pair(lines_per_writer, true))
            << "every line the writer wrote is in the session file";
        EXPECT_FALSE(fs::exists(home() / "thread-writer-locks" / (conversation_uuid(0) + ".lock")))
            << "released as Codex releases";
    }
}

TEST_F(ThreadWriterLocksTest, AWriterStartedAtEachStepOfARestoreWaitsForItAndLosesNoLine) {
    const StepCase cases[] = {
        {"writer-lock-opened", "coordination-waited"},
        {"restore-safety-backup", "refused"},
        {"backup-rollout-file", "refused"},
        {"backup-complete", "refused"},
        {"restore-databases", "refused"},
        {"restore-session-files", "refused"},
        {"restore-session-file", "refused"},
    };
    int conversation = 0;
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.step);
        // Each restore puts back the first lines a sync changed.
        auto synced = run_provider_sync(home(), sync_to("morvale"));
        ASSERT_TRUE(synced) << synced.error().message;
        const std::string backup_id = synced->backups.front();
        const fs::path session = sessions_[static_cast<std::size_t>(conversation)];
        WriterAtStep at{c.step, "", nullptr};
        auto restored =
            restore_history_backup(home(), backup_id, HistorySyncOptions{},
                                   start_writer_at(at, home(), conversation, session,
                                                   status_folder("restore-" + std::string(c.step))));
        ++conversation;
        ASSERT_TRUE(restored) << restored.error().message;
        ASSERT_TRUE(at.writer) << "the step was reached";
        EXPECT_EQ(at.seen, c.writer_meets);
        EXPECT_EQ(at.writer->finish(), 0);
        EXPECT_NE(first_line(session).find(R"("model_provider":"openai")"), std::string::npos);
        EXPECT_EQ(numbered_lines(session), std::make_pair(lines_per_writer, true));
    }
}

// Codex holding a conversation (its lines written, the session file closed, so only its writer
// lock tells) refuses the operation before it changes anything, naming Codex and the file; once
// Codex lets go, the operation runs.
TEST_F(ThreadWriterLocksTest, AConversationCodexHoldsRefusesTheSyncAndTheRestoreUntilReleased) {
    // A backup of the history as it is (every conversation under "openai"), for the restore to put back.
    auto made = create_history_backup(home(), "openai", HistorySyncOptions{});
    ASSERT_TRUE(made) << made.error().message;
    const std::string backup_id = made->backup_id;
    struct Case {
        const char* command;
        nlohmann::json args;
        const char* again;
    };
    const Case cases[] = {
        {"sync_codex_history", nlohmann::json::object(), "synchronize again"},
        {"restore_codex_history_backup", {{"backupId", backup_id}}, "restore again"},
    };
    int conversation = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const fs::path session = sessions_[static_cast<std::size_t>(conversation)];
        CodexWriter codex(home(), conversation_uuid(conversation), session,
                          status_folder(std::string("holds-") + c.command), true);
        ++conversation;
        ASSERT_EQ(codex.first_of({"holding", "refused"}), "holding");
        ASSERT_TRUE(
            varnel::testing::eventually([&] { return numbered_lines(session).first == lines_per_writer; }));
        const auto before = file_snapshot(home(), true);
        const std::size_t backups = backup_count();

        const app::Reply refused = call(c.command, c.args);
        ASSERT_FALSE(refused.resolved());
        EXPECT_EQ(refused.value()["message"], "codex_writer (process " + std::to_string(codex.pid()) +
                                                  ") is writing the conversation in " +
                                                  util::shown_path(session) + ". Close Codex, then " +
                                                  c.again + ".");
        EXPECT_EQ(file_snapshot(home(), true), before) << "nothing changed";
        EXPECT_EQ(backup_count(), backups) << "no backup made";
        for (int n = 0; n < conversations; ++n) {
            if (session_name(n) == session.filename()) continue;
            EXPECT_FALSE(fs::exists(home() / "thread-writer-locks" / (conversation_uuid(n) + ".lock")))
                << "the locks taken before the refusal were released";
        }

        codex.stop();
        ASSERT_EQ(codex.finish(), 0);
        const app::Reply ran = call(c.command, c.args);
        EXPECT_TRUE(ran.resolved()) << ran.value().dump();
        EXPECT_EQ(numbered_lines(session), std::make_pair(lines_per_writer, true));
    }
}

// The locks of many conversations are taken several at once. When Codex holds some of them, the
// one named is the first by the order of the files, and every lock taken meanwhile is let go; once
// Codex lets go, every conversation is locked, and released again leaving no lock file.
TEST_F(ThreadWriterLocksTest, OfManyConversationsTheFirstHeldIsNamedAndEveryOtherLockIsLetGo) {
    std::vector<fs::path> files;
    for (int n = 100; n < 400; ++n)
        files.push_back(builder_.rollout("sessions/2025/10/01/" + session_name(n), "openai"));
    const fs::path folder = home() / "thread-writer-locks";
    const auto lock_files = [&] {
        std::set<std::string> names;
        if (!fs::exists(folder)) return names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        names.erase(".coordination.lock");
        return names;
    };
    {
        CodexWriter later(home(), conversation_uuid(380), files[280], status_folder("many-later"), true);
        CodexWriter first(home(), conversation_uuid(250), files[150], status_folder("many-first"), true);
        ASSERT_EQ(later.first_of({"holding", "refused"}), "holding");
        ASSERT_EQ(first.first_of({"holding", "refused"}), "holding");

        auto refused = ThreadWriterLocks::acquire(home(), files, HistoryChange::sync);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "codex_writer (process " + std::to_string(first.pid()) +
                                               ") is writing the conversation in " +
                                               util::shown_path(files[150]) +
                                               ". Close Codex, then synchronize again.");
        EXPECT_EQ(lock_files(),
                  (std::set<std::string>{conversation_uuid(250) + ".lock", conversation_uuid(380) + ".lock"}))
            << "only Codex's own locks are left";
        later.stop();
        first.stop();
        EXPECT_EQ(later.finish(), 0);
        EXPECT_EQ(first.finish(), 0);
    }

    auto locks = ThreadWriterLocks::acquire(home(), files, HistoryChange::sync);
    ASSERT_TRUE(locks) << locks.error().message;
    EXPECT_EQ(locks->size(), files.size());
    CodexWriter turned_away(home(), conversation_uuid(399), files.back(), status_folder("many-held"), false);
    EXPECT_EQ(turned_away.first_of({"refused", "holding"}), "refused");
    locks->release();
    EXPECT_EQ(turned_away.finish(), 0);
    EXPECT_EQ(numbered_lines(files.back()), std::make_pair(lines_per_writer, true));
    EXPECT_TRUE(lock_files().empty()) << "released as Codex releases";
}

// A Codex starting a conversation while the sync holds the coordination lock (taking its own
// locks) waits for it, then goes on: never refused.
TEST_F(ThreadWriterLocksTest, CodexStartingWhileTheCoordinationLockIsHeldIsOnlyDelayed) {
    // A conversation of its own, which the sync does not lock.
    const fs::path elsewhere = root_ / "new-conversation.jsonl";
    write_text(elsewhere, "");
    std::unique_ptr<CodexWriter> codex;
    const StageHook on_elsewhere = [&](std::string_view step) {
        if (step != "writer-lock-opened" || codex) return;
        codex = std::make_unique<CodexWriter>(home(), conversation_uuid(99), elsewhere,
                                              status_folder("starting"), false);
        ASSERT_TRUE(varnel::testing::eventually([&] { return codex->has("coordination-waited"); }, 60s));
    };
    auto synced = run_provider_sync(home(), sync_to("morvale"), on_elsewhere);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->finish(), 0);
    EXPECT_FALSE(codex->has("refused"));
    EXPECT_EQ(read_text(status_folder("starting") / "done"), "0");
    EXPECT_EQ(numbered_lines(elsewhere), std::make_pair(lines_per_writer, true));
}

// A conversation Codex starts during the sync, after the locks were taken, is Codex's: the sync
// leaves its file as it is (counted as skipped) instead of renaming a new file over the one Codex
// writes to.
TEST_F(ThreadWriterLocksTest, AConversationCodexStartsDuringTheSyncIsLeftToIt) {
    const fs::path started = home() / "sessions" / "2025" / "10" / "03" / session_name(77);
    std::unique_ptr<CodexWriter> codex;
    const StageHook start_conversation = [&](std::string_view step) {
        if (step != "backup-complete" || codex) return;
        builder_.rollout(fs::relative(started, home()).string(), "openai");
        codex =
            std::make_unique<CodexWriter>(home(), conversation_uuid(77), started, status_folder("new"), true);
        ASSERT_EQ(codex->first_of({"holding", "refused"}), "holding");
    };
    auto synced = run_provider_sync(home(), sync_to("morvale"), start_conversation);
    ASSERT_TRUE(synced) << synced.error().message;
    ASSERT_TRUE(codex);
    EXPECT_EQ(synced->skipped_locked_rollout_files, 1u);
    EXPECT_NE(first_line(started).find(R"("model_provider":"openai")"), std::string::npos);
    EXPECT_NE(first_line(sessions_[0]).find(R"("model_provider":"morvale")"), std::string::npos);
    codex->stop();
    EXPECT_EQ(codex->finish(), 0);
    EXPECT_EQ(numbered_lines(started), std::make_pair(lines_per_writer, true));
}

// A lock file whose holder closes and unlinks it (a release that skips the coordination lock)
// between our open and our flock: the flock succeeds on a file nobody else will open again, so it
// must not count; the lock is taken on the file at the path, and a Codex that comes next is refused.
TEST_F(ThreadWriterLocksTest, ALockFileUnlinkedByItsReleaserUnderOurOpenIsNeverCountedAsOurs) {
    const fs::path folder = home() / "thread-writer-locks";
    fs::create_directories(folder);
    const fs::path lock_file = folder / (conversation_uuid(0) + ".lock");
    int releaser = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(releaser, 0);
    ASSERT_EQ(::flock(releaser, LOCK_EX | LOCK_NB), 0);
    int opened = 0;
    const StageHook release_under_our_open = [&](std::string_view step) {
        if (step != "writer-lock-opened" || opened++ > 0) return;
        ::close(releaser);
        ::unlink(lock_file.c_str());
    };
    auto locks =
        ThreadWriterLocks::acquire(home(), {sessions_[0]}, HistoryChange::sync, release_under_our_open);
    ASSERT_TRUE(locks) << locks.error().message;
    EXPECT_EQ(opened, 2) << "opened again after the releaser unlinked it";
    EXPECT_EQ(locks->size(), 1u);

    CodexWriter codex(home(), conversation_uuid(0), sessions_[0], status_folder("after-race"), false);
    EXPECT_EQ(codex.first_of({"refused", "holding"}), "refused")
        << "two processes would hold one conversation";
    locks->release();
    EXPECT_EQ(codex.finish(), 0);
    EXPECT_EQ(numbered_lines(sessions_[0]), std::make_pair(lines_per_writer, true));
}

// A program that keeps no writer lock and opens a session file while the backup is made is still
// found before the first file is replaced: the operation refuses, changing nothing, and removes the
// backup it just made (it only held what is still live).
TEST_F(ThreadWriterLocksTest, AFileOpenedDuringTheBackupRefusesTheOperationBeforeAnyChange) {
    // A backup of the history as it is (every conversation under "openai"), for the restore to put back.
    auto made = create_history_backup(home(), "openai", HistorySyncOptions{});
    ASSERT_TRUE(made) << made.error().message;
    const std::string backup_id = made->backup_id;
    struct Case {
        const char* name;
        const char* again;
        std::function<base::Status(const StageHook&)> run;
    };
    const Case cases[] = {
        {"sync", "synchronize again",
         [&](const StageHook& hook) -> base::Status {
             auto ran = run_provider_sync(home(), sync_to("morvale"), hook);
             if (!ran) return ran.error();
             return {};
         }},
        {"restore", "restore again",
         [&](const StageHook& hook) -> base::Status {
             auto ran = restore_history_backup(home(), backup_id, HistorySyncOptions{}, hook);
             if (!ran) return ran.error();
             return {};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = file_snapshot(home(), true);
        const std::size_t backups = backup_count();
        const fs::path held = sessions_[3];
        std::unique_ptr<varnel::testing::HoldingChild> reader;
        const StageHook open_during_backup = [&](std::string_view step) {
            if (step != "backup-complete" || reader) return;
            reader = std::make_unique<varnel::testing::HoldingChild>("codex", [held] {
                if (::open(held.c_str(), O_RDONLY) < 0) throw std::runtime_error("cannot open");
            });
        };
        const base::Status refused = c.run(open_during_backup);
        ASSERT_FALSE(refused);
        ASSERT_TRUE(reader);
        EXPECT_EQ(refused.error().message, "codex (process " + std::to_string(reader->pid()) + ") has " +
                                               util::shown_path(held) + " open. Close Codex, then " +
                                               c.again + ".");
        EXPECT_EQ(file_snapshot(home(), true), before) << "nothing changed";
        EXPECT_EQ(backup_count(), backups) << "the backup made for it is gone";
        EXPECT_FALSE(fs::exists(home() / "tmp" / "provider-sync-run.json"));
        EXPECT_TRUE(reader->stop_child());
    }
}

// A sync killed after its backup, while it rewrote session files, is finished at the next start;
// while Codex holds one of the conversations the start-up recovery leaves the run as it is and says
// why, and once Codex lets go the recovery finishes it.
TEST_F(ThreadWriterLocksTest, TheStartUpRecoveryWaitsForAConversationCodexHolds) {
    pid_t killed = spawn(HISTORY_CRASH_CHILD, {"sync", home().string(), "rollout-file", "3"});
    ASSERT_GT(killed, 0);
    ::waitpid(killed, nullptr, 0);
    ASSERT_TRUE(fs::exists(history_run_record_path(home()))) << "the sync was cut short";

    // A conversation the killed sync had not rewritten yet: the recovery's to change.
    int waiting = 0;
    while (first_line(sessions_[static_cast<std::size_t>(waiting)]).find(R"("model_provider":"openai")") ==
           std::string::npos)
        ++waiting;
    const fs::path session = sessions_[static_cast<std::size_t>(waiting)];
    CodexWriter codex(home(), conversation_uuid(waiting), session, status_folder("recovery"), true);
    ASSERT_EQ(codex.first_of({"holding", "refused"}), "holding");
    ASSERT_TRUE(
        varnel::testing::eventually([&] { return numbered_lines(session).first == lines_per_writer; }));
    const auto before = file_snapshot(home(), true);

    const std::vector<std::string> deferred = recover_interrupted_history(home());
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0],
              "An interrupted history run is left to be finished by the next sync or restore: "
              "codex_writer (process " +
                  std::to_string(codex.pid()) + ") is writing the conversation in " +
                  util::shown_path(session) + ". Close Codex, then synchronize again.");
    EXPECT_EQ(file_snapshot(home(), true), before) << "nothing changed";
    EXPECT_TRUE(fs::exists(history_run_record_path(home())));

    codex.stop();
    ASSERT_EQ(codex.finish(), 0);
    const std::vector<std::string> finished = recover_interrupted_history(home());
    ASSERT_FALSE(finished.empty());
    EXPECT_TRUE(finished[0].starts_with("An interrupted history sync was finished")) << finished[0];
    EXPECT_FALSE(fs::exists(history_run_record_path(home())));
    for (const fs::path& file : sessions_)
        EXPECT_NE(first_line(file).find(R"("model_provider":"morvale")"), std::string::npos) << file;
    EXPECT_EQ(numbered_lines(session), std::make_pair(lines_per_writer, true));
}

// Runs the crash child's sync (or, with a backup id, its restore) under an open-file limit of
// `limit`; its exit status and output.
std::pair<int, std::string> run_with_file_limit(const fs::path& home, const fs::path& output, int limit,
                                                bool raise, const std::string& backup_id = "") {
    const int output_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output_fd < 0) return {-1, ""};
    std::vector<std::string> args = {HISTORY_CRASH_CHILD, "sync-with-file-limit", home.string()};
    if (!backup_id.empty()) args = {HISTORY_CRASH_CHILD, "restore-with-file-limit", home.string(), backup_id};
    args.push_back(std::to_string(limit));
    args.push_back(raise ? "1" : "0");
    const pid_t child = varnel::testing::spawn_test_child(args, {}, {{output_fd, STDOUT_FILENO}});
    ::close(output_fd);
    if (child < 0) return {-1, ""};
    const int status = exit_status(child);
    return {status, read_text(output)};
}

// 200 conversations need 200 descriptors at once: under a limit of 64 that cannot be raised the
// sync refuses before anything changes, naming the limit; where the hard limit allows, raising the
// soft one at start (as the program does) lets the same sync through.
TEST_F(ThreadWriterLocksTest, MoreConversationsThanFreeDescriptorsRefuseTheSyncUnlessTheLimitIsRaised) {
    for (int n = conversations; n < 200; ++n)
        builder_.rollout("sessions/2025/10/02/" + session_name(n), "openai");
    const auto before = file_snapshot(home(), true);

    const auto [refused, message] = run_with_file_limit(home(), root_ / "limited.out", 64, false);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(message,
              "200 conversations would be locked at once, more than this process may hold open "
              "(open-file limit 64). Raise the limit (ulimit -n), then synchronize again.\n");
    EXPECT_EQ(file_snapshot(home(), true), before) << "nothing changed";
    EXPECT_EQ(backup_count(), 0u) << "no backup made";
    EXPECT_FALSE(fs::exists(home() / "thread-writer-locks")) << "refused before the first lock";

    const auto [synced, output] = run_with_file_limit(home(), root_ / "raised.out", 64, true);
    EXPECT_EQ(synced, 0) << output;
    for (int n : {0, 100, 199}) {
        const fs::path session = n < conversations ? sessions_[static_cast<std::size_t>(n)]
                                                   : home() / "sessions/2025/10/02" / session_name(n);
        EXPECT_NE(first_line(session).find(R"("model_provider":"morvale")"), std::string::npos) << n;
    }
}

// Only the conversations a run changes are locked: under a hard open-file limit of 1024, a home of
// 1,000 conversations of which one changes is synchronized, and the sync's backup restored; a
// restore that changes more conversations than the limit leaves room for is still refused, changing
// nothing.
TEST_F(ThreadWriterLocksTest, OnlyTheConversationsARunChangesCountAgainstTheOpenFileLimit) {
    for (int n = conversations; n < 1000; ++n)
        builder_.rollout("sessions/2025/10/02/" + session_name(n), "morvale");
    auto first = run_provider_sync(home(), sync_to("morvale"));
    ASSERT_TRUE(first) << first.error().message;
    const std::string before_first_sync = first->backups.front();
    const fs::path changed = sessions_[5];
    builder_.rollout(fs::relative(changed, home()).string(), "openai");

    const auto [synced, sync_output] = run_with_file_limit(home(), root_ / "sync.out", 1024, false);
    EXPECT_EQ(synced, 0) << sync_output;
    EXPECT_NE(first_line(changed).find(R"("model_provider":"morvale")"), std::string::npos);
    const std::string one_changed = list_history_backups(home()).front();
    ASSERT_NE(one_changed, before_first_sync);

    const auto [restored, restore_output] =
        run_with_file_limit(home(), root_ / "restore.out", 1024, false, one_changed);
    EXPECT_EQ(restored, 0) << restore_output;
    EXPECT_NE(first_line(changed).find(R"("model_provider":"openai")"), std::string::npos);
    EXPECT_NE(first_line(sessions_[4]).find(R"("model_provider":"morvale")"), std::string::npos);

    const auto before = file_snapshot(home(), true);
    const auto [refused, message] =
        run_with_file_limit(home(), root_ / "refused.out", 64, false, before_first_sync);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(message,
              "11 conversations would be locked at once, more than this process may hold open "
              "(open-file limit 64). Raise the limit (ulimit -n), then restore again.\n");
    EXPECT_EQ(file_snapshot(home(), true), before) << "nothing changed";
}

// Codex holding a conversation a run does not change (its first line is as the run would leave
// it) neither refuses the run nor loses a line to it.
TEST_F(ThreadWriterLocksTest, ACodexHoldingAConversationTheRunLeavesAloneRefusesNothing) {
    auto first = run_provider_sync(home(), sync_to("morvale"));
    ASSERT_TRUE(first) << first.error().message;
    const fs::path changed = sessions_[1];
    builder_.rollout(fs::relative(changed, home()).string(), "openai");
    const fs::path held = sessions_[2];
    CodexWriter codex(home(), conversation_uuid(2), held, status_folder("elsewhere"), true);
    ASSERT_EQ(codex.first_of({"holding", "refused"}), "holding");
    ASSERT_TRUE(varnel::testing::eventually([&] { return numbered_lines(held).first == lines_per_writer; }));

    auto synced = run_provider_sync(home(), sync_to("morvale"));
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_NE(first_line(changed).find(R"("model_provider":"morvale")"), std::string::npos);
    auto restored = restore_history_backup(home(), synced->backups.front(), HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_NE(first_line(changed).find(R"("model_provider":"openai")"), std::string::npos);

    EXPECT_FALSE(codex.has("refused"));
    codex.stop();
    EXPECT_EQ(codex.finish(), 0);
    EXPECT_NE(first_line(held).find(R"("model_provider":"morvale")"), std::string::npos);
    EXPECT_EQ(numbered_lines(held), std::make_pair(lines_per_writer, true));
}

TEST(SessionConversationId, ComesFromTheFirstLineElseFromTheFileName) {
    varnel::testing::TempHome temp;
    const std::string in_name = conversation_uuid(7);
    const std::string in_line = "0199FFFF-AAAA-7BBB-8CCC-DDDDEEEEFFFF";
    struct Case {
        const char* name;
        std::string file;
        std::string text;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"the first line's id", session_name(7), session_meta_line(in_line, "openai") + "\n",
         util::ascii_lower(in_line)},
        {"an id that is no UUID", session_name(7), session_meta_line("../../etc/passwd", "openai") + "\n",
         in_name},
        {"no first line", session_name(7), "", in_name},
        {"a first line that is no JSON", session_name(7), "not json\n", in_name},
        {"nowhere", "rollout-t1.jsonl", session_meta_line("t1", "openai") + "\n", std::nullopt},
        {"a name that only ends in hex", "rollout-x" + in_name + ".jsonl", "", std::nullopt},
        {"a first line ended by \\r\\n", session_name(7), session_meta_line(in_line, "openai") + "\r\n",
         util::ascii_lower(in_line)},
        {"a first line without a line break", session_name(7), session_meta_line(in_line, "openai"),
         util::ascii_lower(in_line)},
        {"a first line that is no UTF-8", session_name(7),
         R"({"payload":{"id":")" + in_line + "\",\"note\":\"\xff\"}}\n", in_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = temp.root() / c.file;
        write_text(file, c.text);
        EXPECT_EQ(session_conversation_id(file), c.id);
        // The same from the first line read already, as the lock of a restored file is found.
        EXPECT_EQ(session_conversation_id_of_line(c.text, file), c.id);
        fs::remove(file);
    }
}

}  // namespace
}  // namespace varnel::codex_sync
