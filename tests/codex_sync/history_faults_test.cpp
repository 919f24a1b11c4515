// Each fault the history sync must not have, on a small fixture of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/interrupted_runs.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/run_record.hpp"
#include "codex_sync/settings_file.hpp"
#include "codex_sync/workspace_recovery.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

// Gives every test its own throwaway Codex home under /tmp, so a test may damage files freely. The
// config names morvale while the thread row and the rollout file still say openai, which leaves a
// sync something to change and a restore something to put back.
class HistoryFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/varnel-codex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        builder_.emplace(root_ / ".codex");
        builder_->config("morvale");
        builder_->database("state_5.sqlite", {{"t1", "openai", 0}});
        builder_->rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    }
    void TearDown() override { fs::remove_all(root_); }

    const fs::path& home() const { return builder_->home(); }

    // Returns the id of a new backup of the current home. It uses EXPECT because the ASSERT macros
    // only work in functions returning void; after a failure the caller goes on with an empty id.
    std::string make_backup() {
        auto backup = create_history_backup(home(), "morvale", HistorySyncOptions{});
        EXPECT_TRUE(backup) << backup.error().message;
        return backup ? backup->backup_id : std::string();
    }

    // Parent of the Codex home, not the home itself, so a test can notice a file written one level
    // above the home and can keep its own files out of it.
    fs::path root_;
    // Optional because the builder needs the home path, which is known only once SetUp has made
    // the temporary folder.
    std::optional<CodexHomeBuilder> builder_;
};

// Covers an absolute path, a leading "..", a ".." hidden behind a valid first folder, and
// backslash separators. Each round takes a new backup, since the previous round's manifest has
// been altered.
TEST_F(HistoryFaultTest, RestoreRefusesManifestPathsOutsideTheHomeBeforeWritingAnything) {
    for (const char* path :
         {"/etc/passwd", "../outside.jsonl", "sessions/../../outside.jsonl", "sessions\\..\\..\\x"}) {
        SCOPED_TRACE(path);
        const std::string id = make_backup();
        const fs::path manifest = history_backups_root(home()) / id / "session-meta-backup.json";
        nlohmann::json value = nlohmann::json::parse(read_text(manifest));
        value["entries"][0]["path"] = path;
        write_text(manifest, value.dump(2));
        // Plants a source file under the name the restore would look up for this path. Without it,
        // a refusal could come merely from a missing copy instead of from the path check.
        write_text(history_backups_root(home()) / id / "session-files" / flattened_rollout_name(path),
                   "planted\n");
        // Taken after the tampering, so a later difference can only come from the restore itself.
        const auto before = whole_tree(home());

        auto restored = restore_history_backup(home(), id, HistorySyncOptions{});
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message,
                  std::string("Session manifest entry leaves the Codex home: ") + path);
        EXPECT_EQ(whole_tree(home()), before);
        // Both "../outside.jsonl" and "sessions/../../outside.jsonl" resolve to this place when
        // joined to the home. It lies outside the tree compared above, so it needs its own check.
        EXPECT_FALSE(fs::exists(root_ / "outside.jsonl"));
    }
}

// The three entries are a file in db/ that is no history database, a path climbing out of the
// backup, and a path that ends in a permitted database name but gets there through "..". The last
// shows that checking the file name alone is not enough.
TEST_F(HistoryFaultTest, RestoreRefusesDatabaseEntriesOtherThanTheHistoryDatabases) {
    const std::string id = make_backup();
    const fs::path metadata = history_backups_root(home()) / id / "metadata.json";
    for (const char* entry : {"db/config.toml", "../../../config.toml", "db/../../state_5.sqlite"}) {
        SCOPED_TRACE(entry);
        nlohmann::ordered_json value = nlohmann::ordered_json::parse(read_text(metadata));
        // The braces make a one-element array, so the bad entry is the only one listed and the
        // error must name it. One backup serves all rounds because the list is overwritten each
        // time.
        value["databaseFiles"] = {entry};
        write_text(metadata, value.dump(2));
        auto restored = restore_history_backup(home(), id, HistorySyncOptions{});
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().message, std::string("Unsupported entry in history backup: ") + entry);
    }
}

// Two backups made back to back will usually fall within one second, so an id built from the time
// alone would collide. The restore adds a third backup, its safety copy, which must not reuse or
// change the one being restored.
TEST_F(HistoryFaultTest, BackupsInTheSameSecondGetDistinctIdsAndARestoreKeepsItsSource) {
    const std::string first = make_backup();
    const std::string second = make_backup();
    ASSERT_NE(first, second);
    EXPECT_EQ(list_history_backups(home()).size(), 2u);
    // Snapshot of the source backup's contents, compared again once the restore has made its
    // safety backup.
    const auto kept = whole_tree(history_backups_root(home()) / first);
    auto restored = restore_history_backup(home(), first, HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_NE(fs::path(restored->safety_backup_dir).filename(), first);
    EXPECT_EQ(whole_tree(history_backups_root(home()) / first), kept);
}

// Works on a database in write-ahead mode that another connection keeps open. The backup has to
// include rows found only in the log, and the restore has to change the live database without
// replacing the log under that connection.
TEST_F(HistoryFaultTest, DatabaseCopiesHoldWritesStillInTheLogAndARestoreKeepsTheLiveLog) {
    builder_->database("history.sqlite", {{"h1", "openai", 0}}, /*wal=*/true);
    // Codex holds the database open with a write still only in its log.
    SQLite::Database codex((home() / "history.sqlite").string(), SQLite::OPEN_READWRITE);
    // Stops SQLite from moving log pages into the main file by itself, so h2 stays in the -wal
    // file. The connection must also remain open, because closing the last one would checkpoint
    // the log and remove it.
    codex.exec("PRAGMA wal_autocheckpoint=0");
    codex.exec("INSERT INTO threads (id, model_provider) VALUES ('h2', 'openai')");
    ASSERT_TRUE(fs::exists(home() / "history.sqlite-wal"));
    // Holds h1 and h2, read through SQLite and therefore including the log. A plain copy of the
    // main file would lack h2 and fail the comparison with the backup.
    auto rows = thread_rows(home() / "history.sqlite");

    auto backup = create_history_backup(home(), "morvale", HistorySyncOptions{});
    ASSERT_TRUE(backup) << backup.error().message;
    // One self-contained file, without a log beside it.
    EXPECT_FALSE(fs::exists(fs::path(backup->backup_dir) / "db/history.sqlite-wal"));
    // Equal rows show that the log's content was merged into the copy, as there is no log next to
    // it to read from.
    EXPECT_EQ(thread_rows(fs::path(backup->backup_dir) / "db/history.sqlite"), rows);

    // Codex goes on writing into its log: a conversation started, one moved to another provider.
    codex.exec("INSERT INTO threads (id, model_provider) VALUES ('h3', 'later')");
    // Gives the restore something to undo: the backup has h2 on openai. The row h3 is not in the
    // backup at all, which tests the opposite case.
    codex.exec("UPDATE threads SET model_provider = 'morvale' WHERE id = 'h2'");
    // The inode identifies the file itself, not its name. A log deleted and created again, or
    // renamed into place, would normally show another number, and the open connection would be
    // left using a file no longer in the folder.
    const ino_t log = ::varnel::testing::inode_of(home() / "history.sqlite-wal");
    auto restored = restore_history_backup(home(), backup->backup_id, HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    // The home has two databases, but only history.sqlite has changed since the backup, and the
    // expected count is 1.
    EXPECT_EQ(restored->restored_databases, 1u);
    EXPECT_EQ(::varnel::testing::inode_of(home() / "history.sqlite-wal"), log);
    EXPECT_FALSE(fs::exists(fs::path(restored->safety_backup_dir) / "live-journals"));
    // A conversation started after the backup survives the restore with its provider untouched: h3
    // still says later. It goes last because its id sorts after h1 and h2.
    rows.push_back("h3|<null>|<null>|<null>|<null>|later|<null>|<null>|<null>|");
    EXPECT_EQ(thread_rows(home() / "history.sqlite"), rows);
    // Asked through the connection that was open all along, so the restored value must be visible
    // to a running Codex and not just to a newly opened database.
    EXPECT_EQ(codex.execAndGet("SELECT model_provider FROM threads WHERE id = 'h2'").getString(), "openai");
}

// The damage leaves the file recognisable as a database, so the fault only shows when its contents
// are checked. The refusal must come before the live file changes and must leave no staged copy.
TEST_F(HistoryFaultTest, ADamagedBackupDatabaseIsRefusedBeforeTheLiveOneIsTouched) {
    const std::string id = make_backup();
    const fs::path copy = history_backups_root(home()) / id / "db/state_5.sqlite";
    std::string bytes = read_text(copy);
    // Guards the fill below, which overwrites bytes 4096 to 8191. The first 4096 bytes, with
    // SQLite's header, stay intact so that the file still opens as a database.
    ASSERT_GE(bytes.size(), 8192u);
    std::fill(bytes.begin() + 4096, bytes.begin() + 8192, '\xff');
    write_text(copy, bytes);
    // Makes the live database differ from the backup, so a restore that went ahead would be
    // noticed. The temporary connection closes at the end of this statement, before the bytes are
    // read for comparison.
    SQLite::Database((home() / "state_5.sqlite").string(), SQLite::OPEN_READWRITE)
        .exec("UPDATE threads SET model_provider = 'morvale'");
    const std::string live = read_text(home() / "state_5.sqlite");

    auto restored = restore_history_backup(home(), id, HistorySyncOptions{});
    ASSERT_FALSE(restored);
    // Compares only the start of the message, as the text after the parenthesis describes the
    // particular damage found.
    EXPECT_EQ(restored.error().message.rfind("Backup database failed integrity check: state_5.sqlite (", 0),
              0u)
        << restored.error().message;
    EXPECT_EQ(read_text(home() / "state_5.sqlite"), live);
    // Staged copies carry this suffix and sit beside the live database, so looking through the top
    // of the home is enough to find one left behind.
    for (const auto& entry : fs::directory_iterator(home()))
        EXPECT_EQ(entry.path().filename().string().find(".history-restore-tmp"), std::string::npos)
            << entry.path();
}

// The error has to show the path of the file in the backup, which the user can find, and not the
// path of a temporary copy that is gone by the time the message is read.
TEST_F(HistoryFaultTest, ABackupDatabaseThatIsNoDatabaseIsNamedNotItsStagedCopy) {
    const std::string id = make_backup();
    const fs::path copy = history_backups_root(home()) / id / "db/state_5.sqlite";
    // 4096 letters without SQLite's header: unlike the damaged page in the test before, this is
    // rejected as not being a database at all.
    write_text(copy, std::string(4096, 'x'));

    auto restored = restore_history_backup(home(), id, HistorySyncOptions{});
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message, "Backup database failed integrity check: state_5.sqlite (" +
                                            util::shown_path(copy) + ": file is not a database)");
}

// Calls the check and the apply step separately, so that the obstacle can be set up between them.
// The backup is sound and passes the check; the failure comes only when the file is put in place.
TEST_F(HistoryFaultTest, ADatabaseThatCannotBePutInPlaceLeavesNoStagedCopy) {
    auto checked = check_history_backup(home(), make_backup());
    ASSERT_TRUE(checked) << checked.error().message;
    // A folder where the database was: the staged copy cannot be renamed over it.
    fs::remove(home() / "state_5.sqlite");
    // Creates state_5.sqlite as a folder with a subfolder in it. A regular file cannot be renamed
    // over a directory, so the last step of the replacement fails.
    fs::create_directories(home() / "state_5.sqlite/in-the-way");
    auto applied = apply_history_backup(home(), *checked, root_ / "aside", HistorySyncOptions{}, {});
    ASSERT_FALSE(applied);
    for (const auto& entry : fs::directory_iterator(home()))
        EXPECT_EQ(entry.path().filename().string().find(".history-restore-tmp"), std::string::npos)
            << entry.path();
}

TEST_F(HistoryFaultTest, LockOfARunThatDiedIsTakenOverAndALiveOneRefuses) {
    // 999999999 is above the highest process id Linux can hand out (4194304), so the lock's owner
    // cannot be running.
    write_text(home() / "tmp/provider-sync.lock", "999999999\n");
    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_FALSE(report->warnings.empty());
    EXPECT_EQ(report->warnings.front(),
              "took over the lock of a sync that stopped without finishing (process 999999999)");
    EXPECT_FALSE(fs::exists(home() / "tmp/provider-sync.lock"));

    // Takes the lock in the test's own process, which is certainly alive, so the sync must refuse
    // instead of taking over. The lock is still held for the preview further down.
    auto held = ProviderSyncLock::acquire(home());
    ASSERT_TRUE(held);
    auto refused = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "Provider sync lock is unavailable: another history sync is running (process " +
                  std::to_string(getpid()) + ")");
    HistorySyncOptions preview;
    // A dry run succeeds while the lock is held, so a preview stays possible during a running
    // sync.
    preview.dry_run = true;
    EXPECT_TRUE(run_provider_sync(home(), preview));
}

// The first link makes a cycle, from sessions/2025/loop back to sessions; the second reaches
// sessions/2025 again under the name archived_sessions. The single rollout file must be listed
// once, under sessions, and the archive must come out empty.
TEST_F(HistoryFaultTest, RolloutWalkVisitsALinkedFolderOnce) {
    fs::create_directory_symlink(home() / "sessions", home() / "sessions/2025/loop");
    fs::create_directory_symlink(home() / "sessions/2025", home() / "archived_sessions");
    const RolloutListing listing = list_rollout_files(home());
    EXPECT_EQ(listing.sessions.size(), 1u);
    EXPECT_TRUE(listing.archived_sessions.empty());
}

// Simulates Codex adding a line at two moments of the rewrite, on either side of the check for
// changes. A rewrite that replaced the file with what it had read earlier would lose that line.
TEST_F(HistoryFaultTest, LinesAppendedDuringTheRewriteAreKept) {
    const fs::path file = home() / "sessions/2025/09/30/rollout-t1.jsonl";
    const std::string original = read_text(file);
    struct Case {
        const char* name;
        const char* stage;  // where Codex appends
    };
    for (const Case& c :
         {Case{"before the check", "rollout-file-read"}, Case{"after the check", "rollout-file"}}) {
        SCOPED_TRACE(c.name);
        // Puts the openai version back, since the previous round has already rewritten the file to
        // morvale.
        write_text(file, original);
        bool appended = false;
        auto result = sync_rollout_providers(home(), "morvale", false, [&](std::string_view stage) {
            // The flag limits the append to one, even if the stage is reported again. A second
            // line would break the exact comparison at the end.
            if (stage != c.stage || appended) return;
            appended = true;
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            const std::string line = "{\"type\":\"appended\"}\n";
            ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            ::close(fd);
        });
        ASSERT_TRUE(result) << result.error().message;
        const std::string now = read_text(file);
        EXPECT_NE(now.find("\"model_provider\":\"morvale\""), std::string::npos);
        // From the first newline on, the file must equal the original plus the appended line. The
        // first line is left out because the rewrite changes its provider.
        EXPECT_EQ(now.substr(now.find('\n')),
                  original.substr(original.find('\n')) + "{\"type\":\"appended\"}\n");
    }
}

TEST_F(HistoryFaultTest, ARolloutLineNestedTooDeeplyIsSkippedAndCounted) {
    // 100,000 levels (200 KB) in the session-meta line: writing it back would recurse once per level.
    const fs::path deep = home() / "sessions/2025/09/30/rollout-deep.jsonl";
    const std::string deep_text = "{\"model_provider\":\"openai\",\"x\":" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}\n{\"type\":\"event\"}\n";
    write_text(deep, deep_text);
    // Checks the parser alone on the first line: it must return an error at its limit of 1000
    // levels instead of going down through all 100,000.
    auto parsed = parse_session_meta(deep_text.substr(0, deep_text.find('\n')));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "Malformed session metadata: nested more than 1000 levels deep");

    auto result = sync_rollout_providers(home(), "morvale", false);
    ASSERT_TRUE(result) << result.error().message;
    // The deep file counts as skipped and the sync as a whole still succeeds, so one unreadable
    // conversation does not hold back the others.
    EXPECT_EQ(result->skipped_files, 1u);
    EXPECT_EQ(read_text(deep), deep_text);
    EXPECT_NE(
        read_text(home() / "sessions/2025/09/30/rollout-t1.jsonl").find("\"model_provider\":\"morvale\""),
        std::string::npos)
        << "the other files are still rewritten";
}

// Here the deep nesting fails the whole recovery, unlike a deep rollout line, which is only
// skipped. The error names the file, and its contents must stay byte for byte the same.
TEST_F(HistoryFaultTest, AGlobalStateNestedTooDeeplyIsRefusedByName) {
    const fs::path file = home() / ".codex-global-state.json";
    const std::string deep_text = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    write_text(file, deep_text);
    auto result = recover_codex_workspace(home(), {home().string()}, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid global state backup: " + file.string());
    EXPECT_EQ(read_text(file), deep_text);
}

TEST_F(HistoryFaultTest, RolloutRewriteKeepsASafetyCopyAndRefusesLinkedFiles) {
    const fs::path file = home() / "sessions/2025/09/30/rollout-t1.jsonl";
    const std::string original = read_text(file);
    ASSERT_TRUE(sync_rollout_providers(home(), "morvale", false));
    int copies = 0;
    // The safety copy lies in the same folder as the rewritten file, marked by
    // ".history-management-" in its name. Exactly one is expected, holding the text from before
    // the rewrite.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path().string().find(".history-management-") == std::string::npos) continue;
        ++copies;
        EXPECT_EQ(read_text(entry.path()), original);
    }
    EXPECT_EQ(copies, 1);

    // The link points to a file inside the home, so it is refused for being a link and not for
    // where it leads. The target other differs from morvale, so a rewrite made before the refusal
    // would show.
    fs::create_symlink(file, home() / "sessions/linked.jsonl");
    auto refused = sync_rollout_providers(home(), "other", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("Links are not allowed in managed history paths: ", 0), 0u);
    // Refused before any file was rewritten.
    EXPECT_NE(read_text(file).find("\"model_provider\":\"morvale\""), std::string::npos);
}

// Compares the file as exact text: key order, two-space indentation, a null for the unset provider
// and no newline at the end. Reordering the keys or changing the indentation therefore fails here
// even if the JSON means the same.
TEST_F(HistoryFaultTest, SettingsFileIsReplacedWholeInItsFixedForm) {
    HistorySyncOptions settings;
    settings.keep_count = 3;
    settings.pinned_projects = {root_.string()};
    auto saved = save_history_settings(home(), settings, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(
        read_text(history_settings_path(home())),
        "{\n  \"restorePinnedProjects\": true,\n  \"keepCount\": 3,\n  \"pinnedProjects\": [\n    \"" +
            root_.string() +
            "\"\n  ],\n  \"targetProvider\": null,\n  \"dryRun\": false,\n  \"syncSessionFiles\": true,\n"
            "  \"syncWorkspace\": true\n}");
    EXPECT_EQ((*saved)["status"], "saved");
    // Written through a sibling file: nothing but the settings file is left next to it.
    int settings_files = 0;
    // Counts names that contain the settings file's stem, so a temporary sibling with an added
    // prefix or suffix is counted too and raises the total above one.
    for (const auto& entry : fs::directory_iterator(home())) {
        settings_files +=
            entry.path().filename().string().find("drossmere-history-settings") != std::string::npos;
    }
    EXPECT_EQ(settings_files, 1);
    EXPECT_EQ(read_saved_history_settings(home(), HistorySyncOptions{}).keep_count, 3u);
}

// The process id may be stored as a number or as text, and both forms must be understood. A marker
// without a usable id counts as stale and is removed.
TEST_F(HistoryFaultTest, OwnerMarkerStaysOnlyForARunningProcess) {
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    };
    // Zero needs its own case: kill(0, 0) addresses the caller's own process group and succeeds,
    // so a simple check of that kind would take process 0 for a running one.
    for (const Case& c : {Case{"running, number", "{\"pid\":" + std::to_string(getpid()) + "}", true},
                          Case{"running, text", "{\"pid\":\"" + std::to_string(getpid()) + "\"}", true},
                          Case{"ended", "{\"pid\":999999999}", false}, Case{"zero", "{\"pid\":0}", false},
                          Case{"not json", "pid=12", false}, Case{"no pid", "{}", false}}) {
        SCOPED_TRACE(c.name);
        write_text(home() / "owner.json", c.text);
        remove_stale_owner_marker(home());
        EXPECT_EQ(fs::exists(home() / "owner.json"), c.kept);
    }
}

TEST_F(HistoryFaultTest, LeftoversAreRecognisedByOurOwnNamesOnly) {
    struct Case {
        const char* file;
        bool ours;
    };
    // The names that must go and those that must stay differ only slightly. "0123456789ab" and
    // "someone-else" are both twelve characters long, but only the first is hexadecimal; notes.txt
    // has our suffix but is no rollout file; and ".partial" at the end of a name is not the
    // ".partial-" prefix of an unfinished backup. The .JSONL entry shows that the extension's case
    // does not matter.
    const Case cases[] = {
        {"backups_state/provider-sync/.partial-sync-20250930-081244/db/state_5.sqlite", true},
        {"sessions/2025/09/30/rollout-t1.jsonl.history-sync-tmp", true},
        {"archived_sessions/rollout-t9.JSONL.history-restore-tmp", true},
        {"state_5.sqlite.history-restore-tmp", true},
        {"state_5.sqlite.history-restore-tmp-journal", true},
        {"..codex-global-state.json.tmp-0123456789ab", true},
        {"..codex-global-state.json.tmp-someone-else", false},
        {"sessions/2025/09/30/notes.txt.history-sync-tmp", false},
        {"backups_state/provider-sync/sync-20250930-081244.partial", false},
    };
    // Creates all the files before the one cleanup call, so ours and foreign ones lie side by side
    // when it runs.
    for (const Case& c : cases) write_text(home() / c.file, "x");
    remove_history_leftovers(home());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(home() / c.file), !c.ours) << c.file;
}

// A record damaged or edited by hand is named as unreadable, with what is wrong in it, and removed;
// the Codex home is otherwise left as it is.
// Makes the backup's copy of one session file fail: a folder already stands where its copy goes,
// in the backup being built, so both its second name and its copy are refused.
StageHook failing_copy_of(const fs::path& codex_home, const std::string& relative) {
    // Captures both values by copy, because the hook runs after this function has returned and its
    // reference parameters may be gone.
    return [codex_home, relative](std::string_view stage) {
        if (stage != "backup-rollout-file") return;
        // The folder name of the backup being built is not known in advance, so it is found by its
        // partial prefix. Finished backups do not match and are left alone.
        for (const auto& entry : fs::directory_iterator(history_backups_root(codex_home))) {
            if (entry.path().filename().string().rfind(partial_backup_prefix, 0) == 0)
                fs::create_directories(entry.path() / "session-files" / flattened_rollout_name(relative));
        }
    };
}

// A session file the backup could not copy is named when the backup is made; the sync leaves it
// (and its conversation's row) as it is, since the backup could not put it back, and a restore of
// that backup names it as not in the backup.
TEST_F(HistoryFaultTest, ASessionFileTheBackupCouldNotCopyIsNamedAndLeftAsItIs) {
    const std::string uncopied = "sessions/2025/09/30/rollout-t1.jsonl";
    fs::remove(home() / "state_5.sqlite");
    // Replaces the fixture's one-row database, so that t1, whose copy will fail, can be compared
    // with t2, which is backed up and synced normally.
    builder_->database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 0}});
    builder_->rollout("sessions/2025/09/30/rollout-t2.jsonl", "openai");
    const std::string before = read_text(home() / uncopied);

    auto synced = run_provider_sync(home(), HistorySyncOptions{}, failing_copy_of(home(), uncopied));
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(synced->rewritten_session_files, 1u);
    EXPECT_EQ(read_text(home() / uncopied), before) << "not rewritten";
    EXPECT_EQ(rollout_file_provider(home() / "sessions/2025/09/30/rollout-t2.jsonl"), "morvale");
    // Stops at the opening parenthesis, as the reason that follows depends on how the copy failed.
    const std::string named = util::shown_path(home() / uncopied) + " could not be copied into the backup (";
    EXPECT_TRUE(std::any_of(synced->warnings.begin(), synced->warnings.end(),
                            [&](const std::string& warning) { return warning.rfind(named, 0) == 0; }))
        << ::testing::PrintToString(synced->warnings);
    ASSERT_EQ(synced->skipped_rollout_files.size(), 1u);
    EXPECT_EQ(synced->skipped_rollout_files[0].path, util::shown_path(home() / uncopied));
    // The same file is reported twice: as a warning for people, and here with a reason that code
    // can test.
    EXPECT_EQ(synced->skipped_rollout_files[0].reason, RolloutSkipReason::not_backed_up);
    {
        // The inner block closes this connection before the restore below works on the same
        // database.
        SQLite::Database state((home() / "state_5.sqlite").string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(state.execAndGet("SELECT model_provider FROM threads WHERE id = 't1'").getString(),
                  "openai")
            << "the left file's row stays as it is";
        EXPECT_EQ(state.execAndGet("SELECT model_provider FROM threads WHERE id = 't2'").getString(),
                  "morvale");
    }
    ASSERT_EQ(synced->backups.size(), 1u);
    // What stood in the copy's way goes, as a failed copy leaves nothing behind.
    fs::remove(history_backups_root(home()) / synced->backups[0] / "session-files" /
               flattened_rollout_name(uncopied));

    auto restored = restore_history_backup(home(), synced->backups[0], HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    // The restore must tell a copy that failed at backup time from one lost later, so the full
    // sentence is compared.
    const std::string not_in_backup =
        util::shown_path(home() / uncopied) +
        " is not in the backup (it could not be copied when the backup was made): "
        "it is left as it is";
    EXPECT_NE(std::find(restored->warnings.begin(), restored->warnings.end(), not_in_backup),
              restored->warnings.end())
        << ::testing::PrintToString(restored->warnings);
    // The gap for t1 does not stop the rest: t2 goes from morvale back to openai.
    EXPECT_EQ(rollout_file_provider(home() / "sessions/2025/09/30/rollout-t2.jsonl"), "openai");
}

TEST_F(HistoryFaultTest, ARunRecordThatCannotBeReadIsReportedAndRemoved) {
    // The fields the records have in common, all valid, so that a record built with them has just
    // one fault and its message cannot come from another.
    const std::string rest = R"("startedAt":"x","targetProvider":"m","backupId":"b","safetyBackupId":"")";
    fs::create_directories(history_run_record_path(home()).parent_path());
    // Snapshot without a record, taken after the parent folder is made. The tree can match it
    // again only if the record is removed and nothing else has changed.
    const auto tree = whole_tree(home());
    struct Case {
        std::string record;
        std::string reason;
    };
    for (const Case& c : {
             // The columns count characters up to where the fault is noticed. In the fourth record
             // the closing quote of "1" is character 51; in the third, the missing operation is
             // only certain at the closing brace, character 116. The last record parses cleanly
             // and fails on its value, so it has no position.
             Case{"{", "EOF while parsing an object at line 1 column 1"},
             Case{"[]", "invalid type: sequence, expected struct HistoryRunRecord at line 1 column 0"},
             Case{R"({"stage":"apply","processId":1,"options":{},)" + rest + "}",
                  "missing field `operation` at line 1 column 116"},
             Case{R"({"operation":"sync","stage":"apply","processId":"1","options":{},)" + rest + "}",
                  "invalid type: string \"1\", expected i64 at line 1 column 51"},
             Case{R"({"operation":"sync","stage":"apply","processId":1,"options":{"keepCount":"5"},)" + rest +
                      "}",
                  "invalid type: string \"5\", expected u64 at line 1 column 76"},
             Case{R"({"operation":"prune","stage":"apply","processId":1,"options":{},)" + rest + "}",
                  "unknown operation or stage"},
         }) {
        SCOPED_TRACE(c.record);
        write_text(history_run_record_path(home()), c.record);
        const std::string expected = "Record of an interrupted history run cannot be read: " + c.reason;
        // Reading only reports the fault and leaves the record where it is, as the recovery below
        // still has to find it and give the same message.
        auto read = read_history_run_record(home());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, expected);
        EXPECT_EQ(recover_interrupted_history(home()), std::vector<std::string>{expected});
        EXPECT_TRUE(whole_tree(home()) == tree);
    }
}

}  // namespace
}  // namespace varnel::codex_sync
