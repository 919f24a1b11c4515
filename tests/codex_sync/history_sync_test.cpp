// The sync, the inspection and the restore over a real Codex home: SQLite databases, rollout
// files and the global state under a temporary folder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/inspection.hpp"
#include "codex_sync/management.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "support/test_child.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using ::varnel::testing::inode_of;

class HistorySyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-codex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        builder_.emplace(root_ / ".codex");
        auto& b = *builder_;
        b.config("morvale");
        b.database(
            "state_5.sqlite",
            {{"t1", "openai", 0}, {"t2", std::nullopt, std::nullopt}, {"t3", "morvale", 1}, {"t4", "", 1}},
            /*wal=*/true);
        b.database("history.sqlite", {{"t1", "openai", 1}, {"t5", "azure", 0}});
        b.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        b.rollout("sessions/2025/09/30/rollout-t2.jsonl", std::nullopt);
        b.rollout("sessions/2025/10/01/rollout-t3.jsonl", "morvale");
        b.rollout("archived_sessions/rollout-t5.jsonl", "azure", 40);
        // A CRLF file and one whose provider is at the top level as well.
        write_text(home() / "sessions/2025/10/01/rollout-t4.jsonl",
                   "{\"provider\":\"openai\",\"payload\":{\"model_provider\":\"openai\",\"id\":\"t4\"}}\r\n"
                   "{\"type\":\"event_msg\"}\r\n{\"type\":\"turn_context\"}");
        b.global_state(
            "{\n  \"active-workspace-roots\": [],\n  \"electron-saved-workspace-roots\": "
            "[\"/home/user/app\"],\n"
            "  \"electron-workspace-root-labels\": [],\n  \"project-order\": [\"/home/user/app\"]\n}");
    }
    void TearDown() override { fs::remove_all(root_); }

    const fs::path& home() const { return builder_->home(); }

    fs::path root_;
    std::optional<CodexHomeBuilder> builder_;
};

std::string first_line(const fs::path& file) {
    std::string bytes = read_text(file);
    return bytes.substr(0, bytes.find('\n'));
}

TEST_F(HistorySyncTest, SyncMovesEveryConversationThenRestoreGivesBackEveryByteAndRow) {
    const auto files_before = file_snapshot(home(), /*with_databases=*/false);
    const auto state_rows = thread_rows(home() / "state_5.sqlite");
    const auto history_rows = thread_rows(home() / "history.sqlite");

    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->status, "sync");
    EXPECT_EQ(report->message, "provider set to morvale");
    EXPECT_EQ(report->session_files, 4u);
    EXPECT_EQ(report->archived_session_files, 1u);
    // state_5: providers of t1, t2, t4 and the user-event flags of t1, t2; history: both rows
    // and the flag of t5.
    EXPECT_EQ(report->sqlite_provider_rows_updated, 5u);
    EXPECT_EQ(report->sqlite_rows_updated, 8u);
    EXPECT_EQ(report->database_providers,
              (std::vector<std::string>{"(missing)", "morvale", "openai", "azure"}));
    EXPECT_TRUE(report->encrypted_content_warning.has_value());
    ASSERT_EQ(report->backups.size(), 1u);
    ASSERT_TRUE(report->backup_dir.has_value());
    EXPECT_FALSE(fs::exists(home() / "tmp/provider-sync.lock"));

    for (const auto& row : thread_rows(home() / "state_5.sqlite"))
        EXPECT_NE(row.find("|morvale|"), std::string::npos) << row;
    EXPECT_EQ(first_line(home() / "sessions/2025/10/01/rollout-t4.jsonl"),
              R"({"payload":{"id":"t4","model_provider":"morvale"},"provider":"morvale"})");
    EXPECT_EQ(read_text(home() / "sessions/2025/10/01/rollout-t4.jsonl").substr(72),
              "{\"type\":\"event_msg\"}\n{\"type\":\"turn_context\"}\n");
    // Unchanged: it already named the target. A file without any provider key stays as it was.
    EXPECT_EQ(read_text(home() / "sessions/2025/10/01/rollout-t3.jsonl"),
              files_before.at("sessions/2025/10/01/rollout-t3.jsonl"));
    EXPECT_EQ(read_text(home() / "sessions/2025/09/30/rollout-t2.jsonl"),
              files_before.at("sessions/2025/09/30/rollout-t2.jsonl"));
    EXPECT_NE(
        first_line(home() / "archived_sessions/rollout-t5.jsonl").find("\"model_provider\":\"morvale\""),
        std::string::npos);

    auto restored = restore_history_backup(home(), report->backups.front(), HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(restored->restored_databases, 2u);
    // t1, t4 and t5: t2 and t3, which the sync left as they were, are not counted.
    EXPECT_EQ(restored->restored_session_files, 3u);
    EXPECT_EQ(file_snapshot(home(), false), files_before);
    EXPECT_EQ(thread_rows(home() / "state_5.sqlite"), state_rows);
    EXPECT_EQ(thread_rows(home() / "history.sqlite"), history_rows);
    // The restore's own safety backup is listed next to the one restored.
    EXPECT_EQ(list_history_backups(home()).size(), 2u);
    EXPECT_TRUE(fs::exists(fs::path(restored->safety_backup_dir) / "metadata.json"));
}

TEST_F(HistorySyncTest, EachBackupIsListedWithWhatItWasMadeBefore) {
    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    const std::string synced = report->backups.front();
    auto restored = restore_history_backup(home(), synced, HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    const std::string safety = fs::path(restored->safety_backup_dir).filename().string();

    const std::vector<HistoryBackupListing> listing = describe_history_backups(home());
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].id, safety);
    EXPECT_EQ(listing[0].made_before, "restore");
    EXPECT_EQ(listing[0].restored_backup_id, synced);
    EXPECT_EQ(listing[0].provider, "");
    EXPECT_EQ(listing[1].id, synced);
    EXPECT_EQ(listing[1].made_before, "sync");
    EXPECT_EQ(listing[1].provider, "morvale");
    EXPECT_EQ(listing[1].restored_backup_id, "");

    // An earlier version's backup says nothing of it, and one whose metadata cannot be read is
    // still listed: both without a purpose, the page gives them a neutral name.
    const fs::path metadata = history_backups_root(home()) / synced / "metadata.json";
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(read_text(metadata));
    value.erase("madeBefore");
    write_text(metadata, value.dump(2));
    write_text(history_backups_root(home()) / safety / "metadata.json", "{ not json");
    for (const HistoryBackupListing& backup : describe_history_backups(home())) {
        EXPECT_EQ(backup.made_before, "") << backup.id;
        EXPECT_EQ(backup.provider, "") << backup.id;
        EXPECT_EQ(backup.restored_backup_id, "") << backup.id;
    }
    // Such a backup can still be put back.
    auto again = restore_history_backup(home(), synced, HistorySyncOptions{});
    EXPECT_TRUE(again) << again.error().message;

    // The inspection answers with the listing beside the ids, a missing purpose as null.
    auto inspected = inspect_codex_history(home(), HistorySyncOptions{});
    ASSERT_TRUE(inspected) << inspected.error().message;
    const nlohmann::ordered_json written = write_history_report(*inspected);
    ASSERT_EQ(written["backupListing"].size(), 3u);
    EXPECT_EQ(written["backupListing"][0]["madeBefore"], "restore");
    EXPECT_EQ(written["backupListing"][0]["restoredBackupId"], synced);
    EXPECT_TRUE(written["backupListing"][0]["provider"].is_null());
    EXPECT_EQ(written["backupListing"][2]["id"], synced);
    EXPECT_TRUE(written["backupListing"][2]["madeBefore"].is_null());
    EXPECT_EQ(written["backups"][2], synced);
}

TEST_F(HistorySyncTest, TheReportCountsTheRewrittenFilesAndThoseHoldingEncryptedReasoning) {
    // Reasoning Codex kept encrypted, and a message that merely quotes the member's name.
    write_text(
        home() / "sessions/2025/10/02/rollout-t6.jsonl",
        "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t6\",\"model_provider\":\"openai\"}}\n"
        "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"encrypted_content\":\"gAAA\"}}\n");
    write_text(home() / "sessions/2025/10/02/rollout-t7.jsonl",
               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t7\",\"model_provider\":\"openai\"}}\n"
               "{\"type\":\"event_msg\",\"payload\":{\"message\":\"what is "
               "\\\"encrypted_content\\\":\\\"x\\\"?\"}}\n");
    // Already the target's: not rewritten, whatever it holds.
    write_text(home() / "sessions/2025/10/02/rollout-t8.jsonl",
               "{\"type\":\"session_meta\",\"payload\":{\"id\":\"t8\",\"model_provider\":\"morvale\"}}\n"
               "{\"type\":\"response_item\",\"payload\":{\"encrypted_content\":\"gAAA\"}}\n");

    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    // t1, t4, t5 of the fixture, t6 and t7; t2 names no provider, t3 and t8 the target already.
    EXPECT_EQ(report->rewritten_session_files, 5u);
    EXPECT_EQ(report->encrypted_reasoning_session_files, 1u);
    EXPECT_TRUE(report->skipped_rollout_files.empty());
    const nlohmann::ordered_json written = write_history_report(*report);
    EXPECT_EQ(written["rewrittenSessionFiles"], 5);
    EXPECT_EQ(written["encryptedReasoningSessionFiles"], 1);
    EXPECT_EQ(written["skippedRolloutFiles"], nlohmann::ordered_json::array());
}

// The backup's session files by name, each with its bytes.
std::map<std::string, std::string> backup_session_files(const fs::path& backup_dir) {
    std::map<std::string, std::string> held;
    for (const auto& entry : fs::directory_iterator(backup_dir / "session-files"))
        held[entry.path().filename().string()] = read_text(entry.path());
    return held;
}

std::vector<fs::path> live_session_files(const fs::path& home) {
    std::vector<fs::path> files;
    for (const char* folder : {"sessions", "archived_sessions"}) {
        for (const auto& entry : fs::recursive_directory_iterator(home / folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".jsonl")
                files.push_back(entry.path());
        }
    }
    return files;
}

void append_to_every_session_file(const fs::path& home, const std::string& line) {
    for (const fs::path& file : live_session_files(home))
        std::ofstream(file, std::ios::binary | std::ios::app) << line;
}

// No file of the backup is a live session file under another name.
void expect_backup_apart_from_live_files(const fs::path& home, const fs::path& backup_dir) {
    for (const fs::path& live : live_session_files(home)) {
        const fs::path held =
            backup_dir / "session-files" / flattened_rollout_name(fs::relative(live, home).string());
        ASSERT_TRUE(fs::exists(held)) << held;
        EXPECT_NE(inode_of(held), inode_of(live)) << live << " is the backup's file";
    }
}

// The backup may hold a file the sync replaces under a second name instead of a copy; whatever is
// written to the live files afterwards never reaches it.
TEST_F(HistorySyncTest, TheBackupKeepsEachFileAsItWasWhateverIsWrittenToTheLiveFilesLater) {
    const auto files_before = file_snapshot(home(), /*with_databases=*/false);
    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_TRUE(report->backup_dir.has_value());
    const auto held = backup_session_files(*report->backup_dir);
    ASSERT_EQ(held.size(), 5u);
    for (const auto& [held_name, bytes] : held) {
        const std::string& name = held_name;
        const auto original = std::find_if(files_before.begin(), files_before.end(), [&](const auto& file) {
            return flattened_rollout_name(file.first) == name;
        });
        ASSERT_NE(original, files_before.end()) << name;
        EXPECT_EQ(bytes, original->second) << name;
    }
    expect_backup_apart_from_live_files(home(), *report->backup_dir);

    append_to_every_session_file(home(), "{\"type\":\"event_msg\",\"payload\":\"after\"}\n");
    EXPECT_EQ(backup_session_files(*report->backup_dir), held);

    // The restore's safety backup likewise keeps the files the restore replaces under a second name.
    const auto files_synced = file_snapshot(home(), /*with_databases=*/false);
    auto restored = restore_history_backup(home(), report->backups.front(), HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_NE(first_line(home() / "sessions/2025/09/30/rollout-t1.jsonl").find("openai"), std::string::npos);
    const auto safety = backup_session_files(restored->safety_backup_dir);
    ASSERT_EQ(safety.size(), 5u);
    for (const auto& [relative, bytes] : files_synced) {
        if (!relative.ends_with(".jsonl")) continue;
        EXPECT_EQ(safety.at(flattened_rollout_name(relative)), bytes) << relative;
    }
    expect_backup_apart_from_live_files(home(), restored->safety_backup_dir);
    append_to_every_session_file(home(), "{\"type\":\"event_msg\",\"payload\":\"later\"}\n");
    EXPECT_EQ(backup_session_files(restored->safety_backup_dir), safety);
}

// A writer that ignores Codex's locks cuts every file each time the restore is about to replace
// one: the restore gives up, and its safety backup still ends with files of its own.
TEST_F(HistorySyncTest, FilesTheRestoreLeftInPlaceAreNotSharedWithItsSafetyBackup) {
    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    auto restored = restore_history_backup(home(), report->backups.front(), HistorySyncOptions{},
                                           [&](std::string_view stage) {
                                               if (stage != "restore-session-file") return;
                                               for (const fs::path& file : live_session_files(home()))
                                                   fs::resize_file(file, fs::file_size(file) - 1);
                                           });
    ASSERT_FALSE(restored);
    EXPECT_NE(restored.error().message.find("kept changing while it was restored"), std::string::npos)
        << restored.error().message;
    const std::vector<std::string> backups = list_history_backups(home());
    ASSERT_EQ(backups.size(), 2u);
    const fs::path safety_dir = history_backups_root(home()) / backups.front();
    expect_backup_apart_from_live_files(home(), safety_dir);
    const auto safety = backup_session_files(safety_dir);
    append_to_every_session_file(home(), "{\"type\":\"event_msg\"}\n");
    EXPECT_EQ(backup_session_files(safety_dir), safety);
}

// A writer that ignores Codex's locks keeps changing every file while the sync reads it: the sync
// leaves them all alone, and the backup still ends with files of its own.
TEST_F(HistorySyncTest, FilesTheSyncLeftAloneAreNotSharedWithTheBackup) {
    auto report = run_provider_sync(home(), HistorySyncOptions{}, [&](std::string_view stage) {
        if (stage == "rollout-file-read") append_to_every_session_file(home(), "{\"type\":\"event_msg\"}\n");
    });
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_TRUE(report->backup_dir.has_value());
    EXPECT_NE(first_line(home() / "sessions/2025/09/30/rollout-t1.jsonl").find("openai"), std::string::npos)
        << "changed on every read, so never rewritten";
    expect_backup_apart_from_live_files(home(), *report->backup_dir);
    const auto held = backup_session_files(*report->backup_dir);
    append_to_every_session_file(home(), "{\"type\":\"event_msg\",\"payload\":\"after\"}\n");
    EXPECT_EQ(backup_session_files(*report->backup_dir), held);
}

TEST_F(HistorySyncTest, PreviewAndInspectionChangeNothing) {
    const auto before = whole_tree(home());
    HistorySyncOptions preview;
    preview.dry_run = true;
    auto report = run_provider_sync(home(), preview);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->message, "preview completed");
    EXPECT_EQ(report->sqlite_rows_skipped, 6u);
    EXPECT_EQ(report->sqlite_rows_updated, 0u);
    EXPECT_TRUE(report->backups.empty());
    EXPECT_EQ(whole_tree(home()), before);

    auto inspection = inspect_codex_history(home(), HistorySyncOptions{});
    ASSERT_TRUE(inspection) << inspection.error().message;
    EXPECT_EQ(inspection->status, "skipped");
    EXPECT_EQ(inspection->message, "inspection completed");
    EXPECT_EQ(inspection->current_provider, "morvale");
    EXPECT_EQ(inspection->current_provider_name, "Morvale") << "as config.toml names it";
    EXPECT_EQ(inspection->configured_providers, (std::vector<std::string>{"morvale", "openai"}));
    EXPECT_EQ(inspection->rollout_providers.size(), 3u);
    EXPECT_EQ(inspection->session_files + inspection->archived_session_files, 5u);
    EXPECT_EQ(whole_tree(home()), before);
}

TEST_F(HistorySyncTest, ManyFilesKeepTheOrderOfTheListingInManifestAndReport) {
    for (int i = 0; i < 150; ++i) {
        builder_->rollout("sessions/2025/11/rollout-many-" + std::to_string(i) + ".jsonl",
                          "provider-" + std::to_string(i % 7), 1, 40);
    }
    const RolloutListing listing = list_rollout_files(home());
    std::vector<std::string> first_seen;
    for (const auto* files : {&listing.sessions, &listing.archived_sessions}) {
        for (const auto& file : *files) {
            auto provider = rollout_file_provider(file);
            if (provider && std::find(first_seen.begin(), first_seen.end(), *provider) == first_seen.end()) {
                first_seen.push_back(*provider);
            }
        }
    }
    auto inspection = inspect_codex_history(home(), HistorySyncOptions{});
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->rollout_providers, first_seen);

    auto backup = create_history_backup(home(), "morvale", HistorySyncOptions{});
    ASSERT_TRUE(backup) << backup.error().message;
    const auto manifest =
        nlohmann::json::parse(read_text(fs::path(backup->backup_dir) / "session-meta-backup.json"));
    ASSERT_EQ(manifest["entries"].size(), listing.sessions.size() + listing.archived_sessions.size());
    std::size_t i = 0;
    for (const auto* files : {&listing.sessions, &listing.archived_sessions}) {
        for (const auto& file : *files) {
            const auto& entry = manifest["entries"][i++];
            EXPECT_EQ(entry["path"], rollout_relative_path(home(), file));
            EXPECT_EQ(entry["provider"], rollout_file_provider(file).value_or(""));
            EXPECT_EQ(read_text(fs::path(backup->backup_dir) / "session-files" /
                                flattened_rollout_name(entry["path"].get<std::string>())),
                      read_text(file));
        }
    }

    // The rewrite, spread over threads as well, reports the same order and changes every file
    // that names a provider (all but rollout-t2).
    auto synced = sync_rollout_providers(home(), "morvale", false);
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(synced->rollout_providers, first_seen);
    std::size_t moved = 0;
    for (const auto* files : {&listing.sessions, &listing.archived_sessions}) {
        for (const auto& file : *files)
            moved += rollout_file_provider(file) == std::optional<std::string>("morvale");
    }
    EXPECT_EQ(moved, manifest["entries"].size() - 1);
}

// Runs a sync in a child process that is killed the `nth` time the sync reaches `stage`.
// Answers whether the kill happened (false: the sync finished first).
bool sync_killed_at(const fs::path& home, const std::string& stage, int nth) {
    const pid_t test_process = ::getpid();
    pid_t child = fork();
    if (child == 0) {
        varnel::testing::tie_child_to_test(test_process);
        int seen = 0;
        auto report = run_provider_sync(home, HistorySyncOptions{}, [&](std::string_view reached) {
            if (reached == stage && ++seen == nth) raise(SIGKILL);
        });
        _exit(report ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(HistorySyncTest, SyncKilledAtAnyStageLeavesOldOrNewStateAndAnIntactBackup) {
    const fs::path pristine = root_ / "pristine";
    fs::copy(home(), pristine, fs::copy_options::recursive);
    const auto files_before = file_snapshot(home(), false);
    const auto state_rows = thread_rows(home() / "state_5.sqlite");

    struct Case {
        const char* stage;
        int nth;
    };
    for (const Case& c :
         {Case{"backup-databases", 1}, Case{"backup-rollout-file", 3}, Case{"backup-complete", 1},
          Case{"database", 1}, Case{"database", 2}, Case{"rollout-file", 1}, Case{"rollout-file", 2},
          Case{"workspace", 1}, Case{"prune", 1}}) {
        SCOPED_TRACE(std::string(c.stage) + " #" + std::to_string(c.nth));
        fs::remove_all(home());
        fs::copy(pristine, home(), fs::copy_options::recursive);
        ASSERT_TRUE(sync_killed_at(home(), c.stage, c.nth));

        // Every rollout file holds either its old content or the rewritten one, no line lost.
        for (const auto& [relative, old_bytes] : files_before) {
            if (relative.find("sessions") == std::string::npos) continue;
            const std::string now = read_text(home() / relative);
            if (now == old_bytes) continue;
            EXPECT_NE(first_line(home() / relative).find("morvale"), std::string::npos) << relative;
            EXPECT_EQ(
                std::count(now.begin(), now.end(), '\n'),
                std::count(old_bytes.begin(), old_bytes.end(), '\n') + (old_bytes.back() == '\n' ? 0 : 1))
                << relative;
        }
        // A listed backup is a complete one, and it brings back the state from before.
        const auto backups = list_history_backups(home());
        ASSERT_LE(backups.size(), 1u);
        if (backups.empty()) {
            EXPECT_EQ(file_snapshot(home(), false), files_before);
            EXPECT_EQ(thread_rows(home() / "state_5.sqlite"), state_rows);
            continue;
        }
        auto restored = restore_history_backup(home(), backups.front(), HistorySyncOptions{});
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(file_snapshot(home(), false), files_before);
        EXPECT_EQ(thread_rows(home() / "state_5.sqlite"), state_rows);

        // The lock of the killed run does not block the next one.
        auto next = run_provider_sync(home(), HistorySyncOptions{});
        ASSERT_TRUE(next) << next.error().message;
    }
}

}  // namespace
}  // namespace varnel::codex_sync
