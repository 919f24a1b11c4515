// A history sync or restore whose process is killed at each of its steps, then the next start:
// databases as Codex keeps them (state_5.sqlite in WAL mode, history.sqlite with a rollback
// journal), every line and row kept, both databases from one state, the listed backup giving back
// the original bytes and rows, Codex's turn index on the same lines as before, and nothing of ours
// left behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/database_restore.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "support/test_child.hpp"

extern char** environ;

namespace varnel::codex_sync {
namespace {

using namespace testing;
using ::varnel::testing::inode_of;

// Runs the crash child with `args`; true when it died of SIGKILL.
bool killed_child(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HISTORY_CRASH_CHILD};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = varnel::testing::spawn_test_child(argv);
    if (child < 0) return false;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// "ok" when the database, opened read-write as Codex opens it, passes the full check.
std::string integrity(const fs::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement check(db, "PRAGMA integrity_check");
    return check.executeStep() ? check.getColumn(0).getString() : "no answer";
}

// The history as the user sees it: rollout files and global state by bytes, the rows of both
// databases.
struct History {
    std::map<std::string, std::string> files;
    std::vector<std::string> state_rows;
    std::vector<std::string> history_rows;
    bool operator==(const History&) const = default;
};

// Where two histories differ, for a failure message.
std::string difference(const History& now, const History& expected) {
    std::string out;
    for (const auto& [path, bytes] : expected.files) {
        auto found = now.files.find(path);
        if (found == now.files.end())
            out += "missing " + path + "\n";
        else if (found->second != bytes)
            out += "differs " + path + "\n";
    }
    for (const auto& [path, bytes] : now.files) {
        if (!expected.files.count(path)) out += "extra " + path + "\n";
    }
    auto rows = [&](const char* name, const std::vector<std::string>& a, const std::vector<std::string>& b) {
        if (a.size() != b.size())
            out += std::string(name) + ": " + std::to_string(a.size()) + " rows, expected " +
                   std::to_string(b.size()) + "\n";
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
            if (a[i] != b[i]) {
                out += std::string(name) + ": " + a[i] + " expected " + b[i] + "\n";
                break;
            }
        }
    };
    rows("state_5", now.state_rows, expected.state_rows);
    rows("history", now.history_rows, expected.history_rows);
    return out;
}

History history_of(const fs::path& home) {
    return {file_snapshot(home, /*with_databases=*/false), thread_rows(home / "state_5.sqlite"),
            thread_rows(home / "history.sqlite")};
}

// What an interrupted run of ours could leave: none of it may be there.
std::vector<std::string> leftovers(const fs::path& home) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), home).string();
        const std::string name = it->path().filename().string();
        const bool ours = name.rfind(partial_backup_prefix, 0) == 0 ||
                          name.find(".history-sync-tmp") != std::string::npos ||
                          name.find(".history-restore-tmp") != std::string::npos ||
                          name.rfind("..codex-global-state.json.tmp-", 0) == 0;
        const bool live_journal = relative.find('/') == std::string::npos && name.ends_with("-journal");
        const bool shift_record = relative.rfind("tmp/thread-index-shifts/", 0) == 0;
        if (ours || live_journal || shift_record || relative == "tmp/provider-sync-run.json" ||
            relative == "tmp/provider-sync.lock") {
            found.push_back(relative);
        }
    }
    return found;
}

enum class Outcome {
    rolled_back,
    // Rolled back after its backup was listed: the backup stays.
    rolled_back_backup_listed,
    finished
};

struct CrashCase {
    const char* step;
    int nth;
    Outcome outcome;
    // Every session file is gone before the run, its conversation kept: a restore brings each back
    // whole.
    bool files_deleted = false;
};

std::string case_name(const CrashCase& c) {
    return std::string(c.step) + " #" + std::to_string(c.nth) + (c.files_deleted ? ", files deleted" : "");
}

class HistoryCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        CodexHomeBuilder b(home());
        b.config("morvale");
        b.uuid_conversation_ids();
        const char* providers[] = {"openai", "azure", "morvale"};
        std::vector<ThreadRow> state_rows;
        std::vector<ThreadRow> history_rows;
        for (int i = 0; i < 1500; ++i) {
            const std::string id = "t" + std::to_string(i);
            std::optional<std::string> provider = providers[i % 3];
            if (i % 11 == 0) provider.reset();
            if (i < 300) state_rows.push_back({id, provider, i % 2});
            history_rows.push_back({id, provider, i % 4 == 0 ? 1 : 0});
        }
        b.database("state_5.sqlite", state_rows, /*wal=*/true);
        b.database("history.sqlite", history_rows);
        // Enough files that the rewrite and the backup run on several threads.
        for (int i = 0; i < 90; ++i) {
            const std::string folder =
                i % 9 == 0 ? "archived_sessions/" : "sessions/2025/10/0" + std::to_string(i % 7) + "/";
            indexed_files_.push_back(
                b.rollout(folder + "rollout-t" + std::to_string(i) + ".jsonl", providers[i % 3], 4 + i % 5));
        }
        thread_history_index(home(), indexed_files_);
        index_lines_ = thread_history_lines(home(), indexed_files_);
        b.global_state(
            "{\n  \"active-workspace-roots\": [],\n  \"electron-saved-workspace-roots\": "
            "[\"/home/user/app\"],\n"
            "  \"electron-workspace-root-labels\": [],\n  \"project-order\": [\"/home/user/app\"]\n}");
        before_ = history_of(home());
        save(root_ / "before");

        // The same home after one whole sync: the state a finished run must reach.
        auto synced = run_provider_sync(home(), HistorySyncOptions{});
        ASSERT_TRUE(synced) << synced.error().message;
        ASSERT_EQ(synced->backups.size(), 1u);
        synced_backup_ = synced->backups.front();
        after_ = history_of(home());
        ASSERT_NE(after_, before_);
        save(root_ / "synced");
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path home() const { return root_ / ".codex"; }

    void save(const fs::path& copy) { fs::copy(home(), copy, fs::copy_options::recursive); }
    void load(const fs::path& copy) {
        fs::remove_all(home());
        fs::copy(copy, home(), fs::copy_options::recursive);
    }

    // After the restart: the one state expected, sound databases, nothing of ours left, and the
    // listed backup of the original history still giving it back.
    void expect_recovered(const History& expected) {
        EXPECT_EQ(integrity(home() / "state_5.sqlite"), "ok");
        EXPECT_EQ(integrity(home() / "history.sqlite"), "ok");
        EXPECT_EQ(difference(history_of(home()), expected), "");
        EXPECT_EQ(leftovers(home()), std::vector<std::string>());
        expect_index_on_its_lines();
    }

    // Every offset of Codex's turn index on the start of the same line as before any run.
    void expect_index_on_its_lines() {
        std::vector<std::string> moved;
        for (const auto& [key, line] : thread_history_lines(home(), indexed_files_)) {
            if (index_lines_.at(key) != line)
                moved.push_back(key + ": " + line + ", was " + index_lines_.at(key));
        }
        EXPECT_EQ(moved, std::vector<std::string>());
    }

    // The backup may hold a file the sync replaces as a second name of it: once the run is over,
    // no file of the backup is still a live file (the old content the sync keeps beside a file it
    // rewrote is no live file).
    void expect_backup_apart_from_live_files(const fs::path& backup_folder) {
        std::map<ino_t, fs::path> live;
        for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->path().filename() == "backups_state") it.disable_recursion_pending();
            if (it->is_regular_file() &&
                it->path().string().find(".history-management-") == std::string::npos)
                live.emplace(inode_of(it->path()), it->path());
        }
        for (const auto& entry : fs::recursive_directory_iterator(backup_folder)) {
            if (!entry.is_regular_file()) continue;
            auto shared = live.find(inode_of(entry.path()));
            if (shared != live.end()) ADD_FAILURE() << entry.path() << " is " << shared->second;
        }
    }

    // Codex writes on after the recovery: the backup still holds each session file as it was.
    void expect_backup_unchanged_as_codex_writes(const std::string& id) {
        for (const auto& [relative, bytes] : before_.files) {
            if (!relative.ends_with(".jsonl")) continue;
            std::ofstream(home() / relative, std::ios::app) << R"({"type":"event_msg","payload":{}})"
                                                            << "\n";
            const fs::path held =
                history_backups_root(home()) / id / "session-files" / flattened_rollout_name(relative);
            EXPECT_EQ(read_text(held), bytes) << relative;
        }
    }

    void expect_backup_gives_back_the_original(const std::string& id) {
        auto restored = restore_history_backup(home(), id, HistorySyncOptions{});
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(integrity(home() / "state_5.sqlite"), "ok");
        EXPECT_EQ(integrity(home() / "history.sqlite"), "ok");
        EXPECT_EQ(difference(history_of(home()), before_), "");
        EXPECT_EQ(leftovers(home()), std::vector<std::string>());
        expect_index_on_its_lines();
    }

    fs::path root_;
    std::vector<fs::path> indexed_files_;
    std::map<std::string, std::string> index_lines_;
    History before_;
    History after_;
    std::string synced_backup_;
};

TEST_F(HistoryCrashTest, SyncKilledAtEachStepIsRolledBackOrFinishedAtTheNextStart) {
    for (const CrashCase& c :
         {CrashCase{"backup-databases", 1, Outcome::rolled_back},
          CrashCase{"backup-rollout-file", 3, Outcome::rolled_back},
          CrashCase{"backup-complete", 1, Outcome::rolled_back},
          CrashCase{"backup-listed", 1, Outcome::rolled_back_backup_listed},
          CrashCase{"database", 1, Outcome::finished},
          CrashCase{"database-transaction", 1, Outcome::finished},
          CrashCase{"database", 2, Outcome::finished},
          CrashCase{"database-transaction", 2, Outcome::finished},
          CrashCase{"rollout-file", 1, Outcome::finished}, CrashCase{"rollout-file", 40, Outcome::finished},
          CrashCase{"thread-index-shift", 1, Outcome::finished},
          CrashCase{"thread-index-shift", 40, Outcome::finished},
          CrashCase{"thread-index-shifted", 1, Outcome::finished},
          CrashCase{"thread-index-shifted", 40, Outcome::finished},
          CrashCase{"workspace", 1, Outcome::finished}}) {
        SCOPED_TRACE(case_name(c));
        load(root_ / "before");
        ASSERT_TRUE(killed_child({"sync", home().string(), c.step, std::to_string(c.nth)}));

        const std::vector<std::string> notices = recover_interrupted_history(home());
        ASSERT_FALSE(notices.empty());
        const auto backups = list_history_backups(home());
        if (c.outcome != Outcome::finished) {
            EXPECT_EQ(
                notices.front(),
                "An interrupted history sync was rolled back: it stopped while making its backup, before "
                "any conversation was changed");
            expect_recovered(before_);
            if (c.outcome == Outcome::rolled_back) {
                EXPECT_TRUE(backups.empty());
                continue;
            }
            ASSERT_EQ(backups.size(), 1u);
            expect_backup_apart_from_live_files(history_backups_root(home()) / backups.front());
            expect_backup_unchanged_as_codex_writes(backups.front());
            continue;
        }
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(notices.front(),
                  "An interrupted history sync was finished: every conversation now names morvale; "
                  "backup " +
                      backups.front() + " holds the history from before it");
        expect_recovered(after_);
        expect_backup_apart_from_live_files(history_backups_root(home()) / backups.front());
        expect_backup_gives_back_the_original(backups.front());
    }
}

TEST_F(HistoryCrashTest, RestoreKilledAtEachStepIsRolledBackOrFinishedAtTheNextStart) {
    for (const CrashCase& c : {CrashCase{"restore-safety-backup", 1, Outcome::rolled_back},
                               CrashCase{"backup-rollout-file", 2, Outcome::rolled_back},
                               CrashCase{"backup-complete", 1, Outcome::rolled_back},
                               CrashCase{"backup-listed", 1, Outcome::rolled_back_backup_listed},
                               CrashCase{"restore-databases", 1, Outcome::finished},
                               CrashCase{"restore-database-transaction", 1, Outcome::finished},
                               CrashCase{"restore-database", 1, Outcome::finished},
                               CrashCase{"restore-database-transaction", 2, Outcome::finished},
                               CrashCase{"restore-database", 2, Outcome::finished},
                               CrashCase{"restore-session-files-staged", 1, Outcome::finished},
                               CrashCase{"restore-session-file", 1, Outcome::finished},
                               CrashCase{"restore-session-file", 30, Outcome::finished},
                               CrashCase{"thread-index-shift", 1, Outcome::finished},
                               CrashCase{"thread-index-shift", 30, Outcome::finished},
                               CrashCase{"thread-index-shifted", 1, Outcome::finished},
                               CrashCase{"thread-index-shifted", 30, Outcome::finished},
                               CrashCase{"restore-global-state", 1, Outcome::finished},
                               CrashCase{"restore-session-file", 1, Outcome::finished, true},
                               CrashCase{"restore-session-file", 30, Outcome::finished, true},
                               CrashCase{"thread-index-shift", 1, Outcome::finished, true},
                               CrashCase{"thread-index-shift", 30, Outcome::finished, true},
                               CrashCase{"thread-index-shifted", 1, Outcome::finished, true},
                               CrashCase{"thread-index-shifted", 30, Outcome::finished, true}}) {
        SCOPED_TRACE(case_name(c));
        load(root_ / "synced");
        if (c.files_deleted) {
            for (const fs::path& file : indexed_files_) fs::remove(file);
        }
        ASSERT_TRUE(
            killed_child({"restore", home().string(), synced_backup_, c.step, std::to_string(c.nth)}));

        const std::vector<std::string> notices = recover_interrupted_history(home());
        ASSERT_FALSE(notices.empty());
        const std::string restore = "An interrupted restore of history backup " + synced_backup_;
        const std::vector<std::string> backups = list_history_backups(home());
        if (c.outcome != Outcome::finished) {
            EXPECT_EQ(notices.front(), restore +
                                           " was rolled back: it stopped while making its safety backup, "
                                           "before any file was changed");
            expect_recovered(after_);
            if (c.outcome == Outcome::rolled_back) {
                EXPECT_EQ(backups, std::vector<std::string>{synced_backup_});
            } else {
                ASSERT_EQ(backups.size(), 2u);
                expect_backup_apart_from_live_files(history_backups_root(home()) / backups.front());
            }
        } else {
            EXPECT_EQ(notices.front().rfind(restore + " was finished; safety backup restore-", 0), 0u)
                << notices.front();
            expect_recovered(before_);
            ASSERT_EQ(backups.size(), 2u);
            // The safety backup, newest, keeps the files the restore replaced under a second name.
            expect_backup_apart_from_live_files(history_backups_root(home()) / backups.front());
        }
        expect_backup_gives_back_the_original(synced_backup_);
    }
}

TEST_F(HistoryCrashTest, TheNextSyncOrRestoreFinishesAnInterruptedRunAndSaysSo) {
    load(root_ / "before");
    ASSERT_TRUE(killed_child({"sync", home().string(), "database", "2"}));
    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_GE(report->warnings.size(), 2u);
    EXPECT_EQ(report->warnings[0].rfind("took over the lock of a sync that stopped without finishing", 0),
              0u);
    EXPECT_EQ(report->warnings[1].rfind("An interrupted history sync was finished", 0), 0u);
    expect_recovered(after_);

    load(root_ / "synced");
    ASSERT_TRUE(killed_child({"restore", home().string(), synced_backup_, "restore-database", "1"}));
    auto restored = restore_history_backup(home(), synced_backup_, HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    ASSERT_FALSE(restored->warnings.empty());
    EXPECT_EQ(restored->warnings[0].rfind(
                  "An interrupted restore of history backup " + synced_backup_ + " was finished", 0),
              0u);
    expect_recovered(before_);
}

// Codex died in the middle of a large write to history.sqlite: the file holds half-written pages
// and its hot journal beside it holds what puts them right.
TEST_F(HistoryCrashTest, ARestoreOrASyncOverAHotJournalKeepsEveryDatabaseWhole) {
    const fs::path history = home() / "history.sqlite";
    for (const char* next : {"restore", "sync"}) {
        SCOPED_TRACE(next);
        load(root_ / "synced");
        const std::string synced_bytes = read_text(history);
        ASSERT_TRUE(killed_child({"codex-write", history.string()}));
        ASSERT_TRUE(fs::exists(history.string() + "-journal"));
        ASSERT_NE(read_text(history), synced_bytes) << "the crashed write must have reached the file";

        std::string safety_backup;
        if (std::string(next) == "restore") {
            // The journal is rolled back into the live file, as Codex itself would on its next
            // open, before the synced values are put back.
            auto restored = restore_history_backup(home(), synced_backup_, HistorySyncOptions{});
            ASSERT_TRUE(restored) << restored.error().message;
            expect_recovered(before_);
            safety_backup = fs::path(restored->safety_backup_dir).filename().string();
        } else {
            // A row for the sync to move back: a sync that changes nothing keeps no backup.
            SQLite::Database(home() / "state_5.sqlite", SQLite::OPEN_READWRITE)
                .exec(
                    "UPDATE threads SET model_provider = 'openai' WHERE rowid = (SELECT min(rowid) FROM "
                    "threads)");
            auto report = run_provider_sync(home(), HistorySyncOptions{});
            ASSERT_TRUE(report) << report.error().message;
            ASSERT_EQ(report->backups.size(), 1u);
            for (const std::string& warning : report->warnings)
                EXPECT_EQ(warning.find("Not a Codex history database"), std::string::npos) << warning;
            expect_recovered(after_);
            safety_backup = report->backups.front();
        }
        // The backup made over the hot journal kept it with the database: it gives back the rows
        // as they were committed before the crash.
        auto restored = restore_history_backup(home(), safety_backup, HistorySyncOptions{});
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(integrity(history), "ok");
        EXPECT_EQ(thread_rows(history), after_.history_rows);
        EXPECT_EQ(leftovers(home()), std::vector<std::string>());
    }
}

// A sync killed after some renames and before their shifts' commit; then Codex writes a turn to
// one of those conversations, indexing it where the file now puts it, and moves where its next line
// goes; then the next start. The rows the sync owed move, Codex's own stay as Codex wrote them.
TEST_F(HistoryCrashTest, AShiftOwedByAKilledSyncMovesOnlyTheRowsCodexLeftAfterItsTurn) {
    load(root_ / "before");
    ASSERT_TRUE(killed_child({"sync", home().string(), "thread-index-shift", "1"}));
    fs::path renamed;
    for (const fs::path& file : indexed_files_) {
        const std::string text = read_text(file);
        if (text.substr(0, text.find('\n')).find(R"("model_provider":"morvale")") != std::string::npos &&
            text != before_.files.at(fs::relative(file, home()).string())) {
            renamed = file;
            break;
        }
    }
    ASSERT_FALSE(renamed.empty()) << "no file renamed before the kill";

    const std::string thread = thread_id_for(renamed.stem().string());
    const auto start = static_cast<std::int64_t>(fs::file_size(renamed));
    std::ofstream(renamed, std::ios::binary | std::ios::app) << response_line(7, 90) << "\n"
                                                             << response_line(8, 90) << "\n";
    const auto end = static_cast<std::int64_t>(fs::file_size(renamed));
    {
        SQLite::Database codex((home() / "thread_history_1.sqlite").string(), SQLite::OPEN_READWRITE);
        SQLite::Statement turn(codex,
                               "INSERT INTO thread_turns VALUES (?, ?, 90, 'completed', NULL, 1797395700, "
                               "1797395701, 900, NULL, NULL, ?, 91, ?, ?)");
        turn.bind(1, thread);
        turn.bind(2, thread + "-codex-turn");
        turn.bind(3, start);
        turn.bind(4, end);
        turn.bind(5, thread + "-codex-turn");
        turn.exec();
        SQLite::Statement next(
            codex,
            "UPDATE thread_history_projection_state SET next_rollout_byte_offset = ? WHERE thread_id = ?");
        next.bind(1, end);
        next.bind(2, thread);
        next.exec();
    }

    const std::vector<std::string> notices = recover_interrupted_history(home());
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(leftovers(home()), std::vector<std::string>());
    const auto lines = thread_history_lines(home(), indexed_files_);
    const std::string codex_turn = thread + "|" + thread + "-codex-turn|";
    const std::size_t old_lines =
        std::count(before_.files.at(fs::relative(renamed, home()).string()).begin(),
                   before_.files.at(fs::relative(renamed, home()).string()).end(), '\n');
    EXPECT_EQ(lines.at(codex_turn + "start"), "line " + std::to_string(old_lines));
    EXPECT_EQ(lines.at(codex_turn + "end"), "line " + std::to_string(old_lines + 2));
    EXPECT_EQ(lines.at(thread + "|state|next"), "line " + std::to_string(old_lines + 2));
    std::vector<std::string> moved;
    for (const auto& [key, line] : lines) {
        if (key.starts_with(codex_turn) || key == thread + "|state|next") continue;
        if (index_lines_.at(key) != line)
            moved.push_back(key + ": " + line + ", was " + index_lines_.at(key));
    }
    EXPECT_EQ(moved, std::vector<std::string>());
}

TEST_F(HistoryCrashTest, AStartWithNothingInterruptedChangesNothing) {
    load(root_ / "synced");
    const auto tree = whole_tree(home());
    EXPECT_TRUE(recover_interrupted_history(home()).empty());
    EXPECT_EQ(whole_tree(home()), tree);
}

}  // namespace
}  // namespace varnel::codex_sync
