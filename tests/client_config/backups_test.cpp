// Configuration backups on real files: what a backup holds, the list, a restore with its
// restore-safety backup, and the refusals that keep a restore inside the client's own files.
#include "clients/backups.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/write_intent.hpp"

namespace varnel::clients::testing {
namespace {

using nlohmann::json;

class BackupsTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();
    std::vector<std::filesystem::path> targets() const { return codex_desktop_configurator().target_files(); }
};

TEST_F(BackupsTest, OnlyExistingFilesAreCopiedUnderTheirPosition) {
    write_text(paths.auth, R"({"a":1})");
    auto manifest = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    ASSERT_EQ(manifest->files.size(), 1u);
    EXPECT_EQ(manifest->files[0].backup_name, "1-auth.json");
    EXPECT_EQ(manifest->files[0].target, paths.auth.string());
    EXPECT_TRUE(manifest->id.starts_with("codex-desktop-"));
    EXPECT_TRUE(manifest->id.ends_with("-pre-apply"));
    const std::filesystem::path folder = config_backups_dir() / manifest->id;
    EXPECT_EQ(read_text(folder / "1-auth.json"), R"({"a":1})");
    auto loaded = load_config_backup(manifest->id);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->reason, "pre-apply");
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::others_all,
              std::filesystem::perms::none);
}

TEST_F(BackupsTest, SizeLimitAndAllowedClients) {
    write_text(paths.config, std::string(max_backup_file_bytes, 'a'));
    EXPECT_TRUE(create_config_backup("codex-desktop", targets(), "x").ok()) << "exactly 16 MiB";
    // The read limit is for reading into memory: a larger file is copied whole all the same.
    write_text(paths.config, std::string(max_backup_file_bytes + 1, 'a'));
    auto larger = create_config_backup("codex-desktop", targets(), "x");
    ASSERT_TRUE(larger.ok()) << larger.error().message;
    EXPECT_EQ(std::filesystem::file_size(config_backups_dir() / larger->id / larger->files[0].backup_name),
              max_backup_file_bytes + 1);

    EXPECT_EQ(create_config_backup("purify", {}, "pre-apply").error().message,
              "backup target is not a supported client configuration");
    EXPECT_TRUE(create_config_backup("purify", {}, "restore-safety").ok());
    EXPECT_EQ(list_config_backup_summaries().size(), 3u) << "the failed backup has no manifest";
}

TEST_F(BackupsTest, RestoreBringsFilesBackAfterASafetyBackup) {
    write_text(paths.config, "before = true\n");
    auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(backup.ok());
    write_text(paths.config, "after = true\n");
    write_text(paths.auth, R"({"OPENAI_API_KEY":"sk-later"})");  // made after the backup

    auto wrong_group = restore_config_backup_files(backup->id, std::string("claude-desktop"));
    ASSERT_FALSE(wrong_group.ok());
    EXPECT_EQ(wrong_group.error().message, "backup does not belong to the selected configuration group");
    EXPECT_EQ(list_config_backup_summaries().size(), 1u) << "refused before the safety backup";

    auto restored = restore_config_backup_files(backup->id, std::string("codex-cli"));
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(*restored, (std::vector<std::string>{paths.config.string(), paths.auth.string()}));
    EXPECT_EQ(read_text(paths.config), "before = true\n");
    EXPECT_FALSE(std::filesystem::exists(paths.auth)) << "absent at the backup, so absent after the restore";

    const std::vector<BackupSummary> list = list_config_backup_summaries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].id.ends_with("-restore-safety")) << "newest first";
    // The list can say what the safety backup was made before: the restore of this backup.
    EXPECT_EQ(list[0].restore_of, backup->id);
    EXPECT_EQ(list[1].restore_of, "");
    EXPECT_EQ(json::parse(write_backup_summaries(list).dump())[0]["restoreOf"], backup->id);
    // The safety backup undoes the restore.
    ASSERT_TRUE(restore_config_backup_files(list[0].id, std::nullopt).ok());
    EXPECT_EQ(read_text(paths.config), "after = true\n");
    EXPECT_EQ(read_text(paths.auth), R"({"OPENAI_API_KEY":"sk-later"})");

    const json listed = json::parse(write_backup_summaries(list).dump());
    EXPECT_EQ(listed[1], json({{"id", backup->id},
                               {"clientId", "codex-desktop"},
                               {"createdAt", backup->created_at},
                               {"fileCount", 1}}));
}

// A restore that stops half-way takes back only what it wrote, and only while it still holds what
// the restore put there: another program's write meanwhile, to a file it wrote or one it never came
// to, stays, and a file not taken back is named.
TEST_F(BackupsTest, ARestoreThatFailsHalfWayTakesBackOnlyWhatItWrote) {
    struct Case {
        const char* name;
        std::optional<std::string> other_config;  // written by another program after the restore's
        std::optional<std::string> other_auth;
        std::string config_after;
        std::string auth_after;
        bool undone;
    };
    const std::vector<Case> cases = {
        {"no other writer", {}, {}, "after = true\n", R"({"b":2})", true},
        {"a write to a file the restore wrote", "other = 1\n", {}, "other = 1\n", R"({"b":2})", false},
        {"a write to a file it never came to", {}, R"({"c":3})", "after = true\n", R"({"c":3})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(paths.config, "before = true\n");
        write_text(paths.auth, R"({"a":1})");
        auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
        ASSERT_TRUE(backup.ok());
        write_text(paths.config, "after = true\n");
        write_text(paths.auth, R"({"b":2})");

        // The disk loses the second copy once the first is back in place; another program writes.
        const WriteStepObserver lose_second_copy = [&](std::string_view step) {
            if (step != "file restored") return;
            std::filesystem::remove(config_backups_dir() / backup->id / "1-auth.json");
            if (c.other_config) write_text(paths.config, *c.other_config);
            if (c.other_auth) write_text(paths.auth, *c.other_auth);
        };
        auto restored = restore_config_backup_files(backup->id, std::nullopt, lose_second_copy);
        ASSERT_FALSE(restored.ok());
        const std::string& message = restored.error().message;
        if (c.undone) {
            EXPECT_TRUE(message.ends_with("；已撤销本批写入")) << message;
        } else {
            EXPECT_NE(message.find("请核对配置备份：~/.codex/config.toml, "), std::string::npos) << message;
            EXPECT_TRUE(message.ends_with("-restore-safety")) << message;
        }
        EXPECT_EQ(read_text(paths.config), c.config_after);
        EXPECT_EQ(read_text(paths.auth), c.auth_after);
        EXPECT_FALSE(std::filesystem::exists(write_intent_path()));
        std::filesystem::remove_all(config_backups_dir());
    }
}

TEST_F(BackupsTest, CopiesAreTheUsersAloneAndARestoreGivesBackTheMode) {
    write_text(paths.auth, R"({"OPENAI_API_KEY":"sk-x"})");
    std::filesystem::permissions(paths.auth, std::filesystem::perms(0644));
    auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(backup.ok());
    EXPECT_EQ(std::filesystem::status(config_backups_dir() / backup->id / "1-auth.json").permissions(),
              std::filesystem::perms(0600));
    // The restored file is the user's own again, with the mode the user gave it.
    ASSERT_TRUE(restore_config_backup_files(backup->id, std::nullopt).ok());
    EXPECT_EQ(std::filesystem::status(paths.auth).permissions(), std::filesystem::perms(0644));
}

TEST_F(BackupsTest, ABackupNeverRecordsWriteForGroupOrOthers) {
    write_text(paths.auth, R"({"OPENAI_API_KEY":"sk-x"})");
    std::filesystem::permissions(paths.auth, std::filesystem::perms(0666));
    auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    ASSERT_EQ(backup->files.size(), 1u);
    EXPECT_EQ(backup->files[0].mode, 0644u);
    ASSERT_TRUE(restore_config_backup_files(backup->id, std::nullopt).ok());
    EXPECT_EQ(std::filesystem::status(paths.auth).permissions(), std::filesystem::perms(0644))
        << "a file that holds a key is given back no wider than its owner may write";
}

TEST_F(BackupsTest, AManifestModeThatWidensWhoMayWriteOrRunMakesItUnreadable) {
    const std::string key_file = R"({"OPENAI_API_KEY":"sk-x"})";
    write_text(paths.auth, key_file);
    std::filesystem::permissions(paths.auth, std::filesystem::perms(0600));
    auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    const std::filesystem::path manifest_path = config_backups_dir() / backup->id / "manifest.json";
    const nlohmann::ordered_json original = nlohmann::ordered_json::parse(read_text(manifest_path));

    struct Case {
        const char* name;
        const char* mode;
        bool readable;
    };
    const Case cases[] = {
        {"the owner's alone", "0600", true}, {"readable by all", "0644", true},
        {"runnable by all", "0755", true},   {"without its leading zero", "644", true},
        {"group may write", "0664", false},  {"others may write", "0646", false},
        {"anyone may write", "0777", false}, {"set-user-id", "4755", false},
        {"set-group-id", "2755", false},     {"sticky", "1644", false},
        {"not octal", "0680", false},        {"five digits", "00644", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::ordered_json edited = original;
        edited["files"][0]["mode"] = c.mode;
        write_text(manifest_path, edited.dump(2));
        auto loaded = load_config_backup(backup->id);
        EXPECT_EQ(loaded.ok(), c.readable);
        if (c.readable) continue;
        EXPECT_EQ(loaded.error().code, base::ErrorCode::configuration);
        EXPECT_TRUE(list_config_backup_summaries().empty()) << "not listed";
        write_text(paths.auth, R"({"OPENAI_API_KEY":"sk-later"})");
        std::filesystem::permissions(paths.auth, std::filesystem::perms(0600));
        EXPECT_FALSE(restore_config_backup_files(backup->id, std::nullopt).ok());
        EXPECT_EQ(read_text(paths.auth), R"({"OPENAI_API_KEY":"sk-later"})");
        EXPECT_EQ(std::filesystem::status(paths.auth).permissions(), std::filesystem::perms(0600));
    }
}

TEST_F(BackupsTest, AManifestNeverChoosesWhereARestoreWrites) {
    write_text(paths.config, "mine = 1\n");
    auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
    ASSERT_TRUE(backup.ok());
    const std::filesystem::path folder = config_backups_dir() / backup->id;
    const std::filesystem::path victim = home.root() / ".bashrc";
    write_text(victim, "original\n");
    BackupManifest edited = *backup;
    edited.files[0].target = victim.string();
    write_text(folder / "manifest.json", write_backup_manifest(edited));

    auto restored = restore_config_backup_files(backup->id, std::nullopt);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message,
              "backup target is not a supported client configuration: " + victim.string());
    EXPECT_EQ(read_text(victim), "original\n");

    edited = *backup;
    edited.absent_targets = {victim.string()};
    write_text(folder / "manifest.json", write_backup_manifest(edited));
    EXPECT_EQ(restore_config_backup_files(backup->id, std::nullopt).error().message,
              "backup target is not a supported client configuration: " + victim.string());
    EXPECT_EQ(read_text(victim), "original\n")
        << "an absent target outside the client's files is never removed";

    edited = *backup;
    edited.files[0].backup_name = "../../x";
    write_text(folder / "manifest.json", write_backup_manifest(edited));
    EXPECT_EQ(restore_config_backup_files(backup->id, std::nullopt).error().message,
              "restore-backup file name is invalid");
    EXPECT_EQ(list_config_backup_summaries().size(), 1u) << "no safety backup for a refused restore";
}

TEST_F(BackupsTest, IdsAndManifestsThatAreRefused) {
    for (const char* id : {"", " ", "../x", "a/b", "a\\b", ".hidden"}) {
        EXPECT_EQ(load_config_backup(id).error().message, "backup id is invalid") << id;
    }
    EXPECT_EQ(load_config_backup("nothing-here").error().message,
              "The configuration backup failed: " +
                  (config_backups_dir() / "nothing-here" / "manifest.json").string());
    write_text(config_backups_dir() / "other" / "manifest.json",
               R"({"target":"codex-desktop","backupName":"x","id":"x","files":[]})");
    EXPECT_EQ(load_config_backup("other").error().message, "backup manifest id does not match");
    write_text(config_backups_dir() / "old" / "manifest.json",
               R"({"target":"claude-desktop","backupName":"old","id":"old","files":[]})");
    const std::vector<BackupSummary> list = list_config_backup_summaries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].client_id, "claude-desktop") << "the target stands in for a missing clientId";
    write_text(config_backups_dir() / "dup" / "manifest.json",
               R"({"target":"a","target":"b","backupName":"dup","id":"dup","files":[]})");
    EXPECT_EQ(load_config_backup("dup").error().code, base::ErrorCode::configuration);
}

}  // namespace
}  // namespace varnel::clients::testing
