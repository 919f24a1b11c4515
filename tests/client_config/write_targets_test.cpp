// What a client-file writer finds where it is to write, and what a restore finds in a backup, on
// real files under a temporary HOME. A FIFO, a device, a socket or a folder (or a link to one) where
// an apply, a restore or the start-up recovery is to write refuses the whole batch, naming the file,
// and the node stays what it was; a backup's copy is read only when it is itself a regular file; a
// restore answers the paths it put back and its safety backup is listed, and a backup that holds
// nothing makes none.
#include <sys/stat.h>

#include "app/clients_commands.hpp"
#include "app/commands_dispatch.hpp"
#include "app/startup.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/write_intent.hpp"
#include "clients/write_recovery.hpp"
#include "support/loopback_state.hpp"
#include "support/odd_files.hpp"
#include "support/special_nodes.hpp"
#include "util/time.hpp"

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::expected_type;
using ::varnel::testing::lay_out_special_node;
using ::varnel::testing::node_type;
using ::varnel::testing::special_node_cases;
using ::varnel::testing::SpecialNodeCase;

const std::string users_config = "# mine\nmodel = \"o4-mini\"\n";
const std::string users_auth = R"({"auth_mode":"chatgpt"})";
const std::string applied_config = "# applied\nmodel = \"gpt-test\"\n";

class WriteTargetsTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();

    std::string shown(const fs::path& path) const {
        return ::varnel::testing::shown_under_home(home.root(), path);
    }
    fs::path nodes() const { return home.root() / "nodes"; }

    std::vector<fs::path> targets() const { return codex_desktop_configurator().target_files(); }

    // Back to the user's two files and no backup, intent nor node.
    void start_afresh() const {
        fs::remove_all(paths.home);
        fs::remove_all(nodes());
        fs::remove_all(config_backups_dir());
        fs::remove(write_intent_path());
        // Set-aside records of earlier cases: one of this case may bear the same second in its name.
        fs::create_directories(write_intent_path().parent_path());
        for (const auto& entry : fs::directory_iterator(write_intent_path().parent_path())) {
            if (entry.path().filename().string().find(".rejected-") != std::string::npos)
                fs::remove(entry.path());
        }
        write_text(paths.config, users_config);
        write_text(paths.auth, users_auth);
    }

    // A pre-apply backup of the user's files, then the files as an apply left them.
    BackupManifest backup_then_apply() const {
        auto backup = create_config_backup("codex-desktop", targets(), "pre-apply");
        EXPECT_TRUE(backup.ok()) << backup.error().message;
        write_text(paths.config, applied_config);
        return *backup;
    }

    static std::size_t backup_count() { return list_config_backup_summaries().size(); }

    // The rejected intents beside the intent's path.
    static std::size_t intents_set_aside() {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(write_intent_path().parent_path())) {
            if (entry.path().filename().string().starts_with("client-write-intent.json.rejected-")) ++count;
        }
        return count;
    }
};

TEST_F(WriteTargetsTest, AnApplyRefusesATargetThatIsNoRegularFileAndWritesNothing) {
    for (const SpecialNodeCase& c : special_node_cases()) {
        SCOPED_TRACE(c.name);
        start_afresh();
        ConfigPreview preview = preview_of(codex_desktop_configurator(), context());
        ASSERT_GE(preview.files.size(), 2u);
        // The batch's last file: a writer that checked each file only just before writing it
        // would have written the others already.
        const fs::path odd = preview.files.back().path;
        if (!lay_out_special_node(odd, c, nodes())) continue;

        auto applied = apply({preview});
        ASSERT_FALSE(applied.ok());
        EXPECT_EQ(applied.error().message, shown(odd) + c.says);
        EXPECT_EQ(read_text(paths.config), users_config) << "nothing of the batch is written";
        EXPECT_EQ(read_text(paths.auth), users_auth);
        EXPECT_EQ(node_type(odd), expected_type(c.kind)) << "the node is left as it is";
        EXPECT_FALSE(fs::exists(write_intent_path()));
    }
}

TEST_F(WriteTargetsTest, ARestoreRefusesATargetThatIsNoRegularFileBeforeItsSafetyBackup) {
    for (const SpecialNodeCase& c : special_node_cases()) {
        SCOPED_TRACE(c.name);
        start_afresh();
        const BackupManifest backup = backup_then_apply();
        if (!lay_out_special_node(paths.auth, c, nodes())) continue;

        auto restored = restore_config_backup(backup.id, std::nullopt, client_backup_owners());
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().message, shown(paths.auth) + c.says)
            << "says what the file is, not what the safety backup tripped on";
        EXPECT_EQ(read_text(paths.config), applied_config) << "nothing of the batch is written";
        EXPECT_EQ(node_type(paths.auth), expected_type(c.kind));
        EXPECT_EQ(backup_count(), 1u) << "no safety backup of a refused restore";
        EXPECT_FALSE(fs::exists(write_intent_path()));
    }
}

TEST_F(WriteTargetsTest, TheRecoveryCountsATargetThatIsNoRegularFileAsFailedAndSetsTheIntentAside) {
    for (const char* operation : {"apply", "restore"}) {
        for (const SpecialNodeCase& c : special_node_cases()) {
            SCOPED_TRACE(std::string(operation) + ", " + c.name);
            start_afresh();
            const BackupManifest backup = backup_then_apply();
            if (!lay_out_special_node(paths.auth, c, nodes())) continue;
            const WriteIntent intent{operation,
                                     {backup.id},
                                     operation == std::string("restore") ? backup.id : "",
                                     {paths.config.string(), paths.auth.string()},
                                     {}};
            ASSERT_TRUE(record_write_intent(intent).ok());

            app::recover_client_files();
            std::optional<nlohmann::json> report = take_write_recovery_report();
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ((*report)["outcome"], "refused");
            EXPECT_EQ((*report)["failed"], nlohmann::json({paths.auth.string()}));
            EXPECT_EQ((*report)["files"], nlohmann::json::array());
            EXPECT_EQ((*report)["reason"], shown(paths.auth) + c.says);
            EXPECT_EQ(read_text(paths.config), applied_config) << "nothing of the batch is written";
            EXPECT_EQ(node_type(paths.auth), expected_type(c.kind)) << "never replaced by a file";
            EXPECT_FALSE(fs::exists(write_intent_path()));
            EXPECT_EQ(intents_set_aside(), 1u);
        }
    }
}

// A backup's copy replaced after the backup was made: by a link to a secret elsewhere, by a link
// that names nothing, by nothing at all, or by a node.
enum class CopyKind { link_to_secret, dangling_link, missing, fifo };

struct CopyCase {
    const char* name;
    CopyKind kind;
};

const CopyCase copy_cases[] = {
    {"a link to a private key", CopyKind::link_to_secret},
    {"a link to no file", CopyKind::dangling_link},
    {"no copy", CopyKind::missing},
    {"a FIFO", CopyKind::fifo},
};

TEST_F(WriteTargetsTest, ABackupsCopyIsReadOnlyAsTheRegularFileItIs) {
    const fs::path secret = home.root() / ".ssh" / "id_ed25519";
    for (const CopyCase& c : copy_cases) {
        SCOPED_TRACE(c.name);
        start_afresh();
        write_text(secret, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        const BackupManifest backup = backup_then_apply();
        const fs::path copy = config_backups_dir() / backup.id / backup.files[0].backup_name;
        fs::remove(copy);
        if (c.kind == CopyKind::link_to_secret) fs::create_symlink(secret, copy);
        if (c.kind == CopyKind::dangling_link) fs::create_symlink(home.root() / "gone", copy);
        if (c.kind == CopyKind::fifo) {
            ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
        }
        const std::string says = [&] {
            switch (c.kind) {
                case CopyKind::link_to_secret:
                    return shown(copy) + " is a link, not a file";
                case CopyKind::fifo:
                    return shown(copy) + " is not a regular file";
                default:
                    return "the backup's copy of " + shown(paths.config) + " is missing";
            }
        }();

        // The command refuses it whole, before its safety backup.
        auto restored = restore_config_backup(backup.id, std::nullopt, client_backup_owners());
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().message, says);
        EXPECT_EQ(read_text(paths.config), applied_config);
        EXPECT_EQ(backup_count(), 1u);

        // So does the recovery of a restore of it that a killed process left.
        const WriteIntent intent{"restore", {}, backup.id, {paths.config.string(), paths.auth.string()}, {}};
        ASSERT_TRUE(record_write_intent(intent).ok());
        app::recover_client_files();
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        if (c.kind == CopyKind::link_to_secret || c.kind == CopyKind::fifo) {
            EXPECT_EQ((*report)["outcome"], "refused");
            EXPECT_EQ((*report)["reason"], says);
        } else {
            EXPECT_NE((*report)["outcome"], "finished") << "a missing copy puts nothing of its file back";
        }
        EXPECT_EQ(read_text(paths.config), applied_config) << "the key never reaches the client's file";
        EXPECT_FALSE(fs::exists(write_intent_path()));
    }
}

TEST_F(WriteTargetsTest, TheRestoreCommandAnswersThePathsAndListsTheSafetyBackupItMade) {
    start_afresh();
    const std::shared_ptr<app::AppState> state = varnel::testing::loopback_state(relay::default_endpoints());
    app::CommandRegistry registry;
    app::register_client_commands(registry, {});
    const auto call = [&](const char* name, nlohmann::json args) {
        app::Invocation invocation(app::CommandArgs(name, std::move(args)), state,
                                   std::make_shared<app::NullEventSink>());
        return app::run_command_body(registry.find(name)->body, invocation);
    };

    const BackupManifest backup = backup_then_apply();
    const std::string began = util::format_rfc3339_utc(util::utc_now());
    const app::Reply restored = call("restore_config_backup", {{"id", backup.id}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_EQ(restored.value(),
              nlohmann::ordered_json({{"files", {paths.config.string(), paths.auth.string()}},
                                      {"partialFiles", nlohmann::ordered_json::array()},
                                      {"warnings", nlohmann::ordered_json::array()}}))
        << "the restored paths, nothing else";
    EXPECT_EQ(read_text(paths.config), users_config);

    // Where the page learns of the safety backup: the list, newest first, made since the restore began.
    const app::Reply listed = call("list_config_backups", nlohmann::json::object());
    ASSERT_TRUE(listed.resolved());
    ASSERT_EQ(listed.value().size(), 2u);
    const nlohmann::ordered_json& safety = listed.value()[0];
    EXPECT_TRUE(safety["id"].get<std::string>().ends_with("-restore-safety")) << safety.dump();
    EXPECT_EQ(safety["clientId"], "codex-desktop");
    EXPECT_GE(safety["createdAt"].get<std::string>().substr(0, 19), began.substr(0, 19));
    auto kept = load_config_backup(safety["id"].get<std::string>());
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(read_text(config_backups_dir() / kept->id / kept->files[0].backup_name), applied_config)
        << "the listed backup holds what the restore replaced";

    // A backup taken where there was no file: nothing to put back, so no safety backup either.
    fs::remove_all(paths.home);
    auto empty = create_config_backup("codex-desktop", targets(), "pre-reset");
    ASSERT_TRUE(empty.ok());
    const std::size_t before = backup_count();
    for (int round = 0; round < 2; ++round) {
        const app::Reply nothing = call("restore_config_backup", {{"id", empty->id}});
        ASSERT_TRUE(nothing.resolved()) << nothing.value().dump();
        EXPECT_EQ(nothing.value(), nlohmann::ordered_json({{"files", nlohmann::ordered_json::array()},
                                                           {"partialFiles", nlohmann::ordered_json::array()},
                                                           {"warnings", nlohmann::ordered_json::array()}}));
    }
    EXPECT_EQ(backup_count(), before) << "restoring it again and again adds no backup";
    EXPECT_FALSE(fs::exists(write_intent_path()));
}

TEST_F(WriteTargetsTest, AFileAManifestListsTwiceIsRestoredAndAnsweredOnce) {
    start_afresh();
    const BackupManifest backup = backup_then_apply();
    const fs::path manifest = config_backups_dir() / backup.id / "manifest.json";
    nlohmann::ordered_json edited = nlohmann::ordered_json::parse(read_text(manifest));
    edited["files"].push_back(edited["files"][0]);
    write_text(manifest, edited.dump(2));
    auto restored = restore_config_backup(backup.id, std::nullopt, client_backup_owners());
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_EQ(restored->files, (std::vector<std::string>{paths.config.string(), paths.auth.string()}));
    ASSERT_TRUE(restored->safety.has_value());
    EXPECT_EQ(restored->safety->files.size(), 2u) << "its safety backup holds each file once too";
    EXPECT_EQ(read_text(paths.config), users_config);
}

TEST_F(WriteTargetsTest, ARestoreThatFailsBeforeItsFirstWriteSaysSoAndKeepsNoSafetyBackup) {
    start_afresh();
    const BackupManifest backup = backup_then_apply();
    // Between the checks and the first write, config.toml becomes a FIFO.
    const WriteStepObserver swap = [&](std::string_view step) {
        if (step != "intent recorded") return;
        fs::remove(paths.config);
        ASSERT_EQ(::mkfifo(paths.config.c_str(), 0600), 0);
    };
    auto restored = restore_config_backup(backup.id, std::nullopt, client_backup_owners(), swap);
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message, shown(paths.config) + " is not a regular file；本批未写入任何文件");
    EXPECT_EQ(read_text(paths.auth), users_auth);
    EXPECT_EQ(backup_count(), 1u) << "the safety backup of a restore that wrote nothing is not kept";
    EXPECT_FALSE(fs::exists(write_intent_path()));
}

TEST_F(WriteTargetsTest, AManifestModeWrittenAsANumberIsRefusedNamingTheManifest) {
    start_afresh();
    const BackupManifest backup = backup_then_apply();
    const fs::path manifest = config_backups_dir() / backup.id / "manifest.json";
    nlohmann::ordered_json edited = nlohmann::ordered_json::parse(read_text(manifest));
    edited["files"][0]["mode"] = 420;
    write_text(manifest, edited.dump(2));
    auto restored = restore_config_backup(backup.id, std::nullopt, client_backup_owners());
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().code, base::ErrorCode::configuration);
    EXPECT_TRUE(restored.error().message.starts_with(shown(manifest) + " is not a valid backup manifest: "))
        << restored.error().message;
    EXPECT_EQ(read_text(paths.config), applied_config);
}

// The program's own records of a client write where something else than their file lies: read
// at once, never waited on, and set aside so that the next start and detection go on.
TEST_F(WriteTargetsTest, ARecordThatIsNoRegularFileIsSetAsideAndNeverWaitedOn) {
    using ::varnel::testing::lay_out_odd_file;
    using ::varnel::testing::OddFile;
    for (OddFile kind : {OddFile::fifo, OddFile::link_to_dev_zero}) {
        SCOPED_TRACE(kind == OddFile::fifo ? "a FIFO" : "a link to /dev/zero");
        start_afresh();
        lay_out_odd_file(write_intent_path(), kind);
        app::recover_client_files();
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["outcome"], "unreadable");
        EXPECT_EQ((*report)["reason"], shown(write_intent_path()) + " is not a regular file");
        EXPECT_FALSE(fs::exists(fs::symlink_status(write_intent_path())));
        EXPECT_EQ(intents_set_aside(), 1u);
        EXPECT_EQ(read_text(paths.config), users_config);

        lay_out_odd_file(write_recovery_report_path(), kind);
        EXPECT_EQ(take_write_recovery_report(), std::nullopt);
        EXPECT_FALSE(fs::exists(fs::symlink_status(write_recovery_report_path()))) << "set aside";

        // A report saved where one lies is kept all the same.
        lay_out_odd_file(write_recovery_report_path(), kind);
        WriteRecovery recovery;
        recovery.operation = "apply";
        recovery.outcome = "rolledBack";
        ASSERT_TRUE(save_write_recovery_report(recovery).ok());
        std::optional<nlohmann::json> saved = take_write_recovery_report();
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ((*saved)["outcome"], "rolledBack");
    }
}

}  // namespace
}  // namespace varnel::clients::testing
