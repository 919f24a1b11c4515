// An apply or a restore killed at any moment, then the program started again: the Codex files are
// all from one state, no half backup and no temporary file of ours is left. A child process runs
// the operation and is killed at each of its steps in turn, and at random moments.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/contexts.hpp"
#include "app/startup.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/claude_paths.hpp"
#include "clients/client_write_lock.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/preview_apply.hpp"
#include "clients/write_intent.hpp"
#include "clients/write_recovery.hpp"
#include "purify/purify_backup.hpp"
#include "support/address_sanitizer.hpp"
#include "support/answer_within.hpp"
#include "support/killed_at_step.hpp"
#include "support/real_codex_config.hpp"
#include "support/test_child.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;
using FileSet = std::map<std::string, std::optional<std::string>>;

const std::string users_config = "# mine\napproval_policy = \"never\"\nmodel = \"o4-mini\"\n";
const std::string users_auth = R"({"auth_mode":"chatgpt","tokens":{"id_token":"user-token"}})";

class CrashSafetyTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();

    FileSet files() const {
        FileSet set;
        for (const fs::path& path : {paths.config, paths.auth, paths.model_catalog}) {
            set[path.filename().string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        }
        return set;
    }

    void lay_out(const FileSet& set) const {
        for (const auto& [name, content] : set) {
            fs::remove(paths.home / name);
            if (content) write_text(paths.home / name, *content);
        }
    }

    // Runs `operation` in a child process that kills itself at its `kill_at`-th step (never when
    // 0); whether it was killed.
    static bool run_child(int kill_at, const std::function<bool(const WriteStepObserver&)>& operation) {
        const pid_t test_process = ::getpid();
        const pid_t child = fork();
        if (child == 0) {
            varnel::testing::tie_child_to_test(test_process);
            int seen = 0;
            const WriteStepObserver observer = [&](std::string_view) {
                if (++seen == kill_at) ::raise(SIGKILL);
            };
            ::_exit(operation(observer) ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the operation itself failed";
        return WIFSIGNALED(status);
    }

    // As the program starts, then what a start must leave: one of the two states, no intent, no
    // half backup, no temporary file of ours.
    void start_again_and_check(const FileSet& before, const FileSet& after, const std::string& trial) {
        SCOPED_TRACE(trial);
        start_again_and_check();
        const FileSet now = files();
        EXPECT_TRUE(now == before || now == after) << "mixed state";
    }

    // Codex adds an MCP server, the real CLI writing config.toml its own way.
    void codex_adds_server() const {
        EXPECT_TRUE(varnel::testing::run_codex_cli(paths.home, varnel::testing::add_docs_server));
    }

    // config.toml's members but the MCP servers Codex adds.
    toml::table config_without_servers() const {
        toml::table config = toml::parse_file(paths.config.string());
        config.erase("mcp_servers");
        return config;
    }

    // What any start must leave: no intent, no half backup, no temporary file of ours.
    void start_again_and_check() const {
        app::recover_client_files();
        EXPECT_FALSE(fs::exists(write_intent_path()));
        for (const auto& entry : fs::directory_iterator(paths.home)) {
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        }
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(config_backups_dir(), none)) {
            if (!entry.is_directory()) continue;
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
            EXPECT_TRUE(fs::exists(entry.path() / "manifest.json")) << entry.path();
        }
    }

    // The user's files backed up before an apply, the apply, `meanwhile`, then a restore of that
    // backup killed right after its first file was put in place: the backup's id, and the id of the
    // restore's safety backup.
    std::pair<std::string, std::string> restore_killed_after_its_first_file(
        const std::function<void()>& meanwhile = {}) const {
        lay_out(
            {{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
        auto backup = create_config_backup(client_id::codex_desktop,
                                           codex_desktop_configurator().target_files(), "pre-apply");
        EXPECT_TRUE(backup.ok());
        if (!backup) return {};
        EXPECT_TRUE(
            apply_config_previews({preview_of(codex_desktop_configurator(), context())}, {backup->id}).ok());
        if (meanwhile) meanwhile();
        EXPECT_TRUE(varnel::testing::killed_where(
            [](std::string_view step) { return step == "file restored"; },
            [&](const WriteStepObserver& observer) {
                return restore_config_backup_files(backup->id, std::nullopt, observer).ok();
            },
            "the restore"));
        base::Result<std::optional<WriteIntent>> intent = read_write_intent();
        EXPECT_TRUE(intent.ok() && intent->has_value());
        if (!intent || !intent->has_value()) return {backup->id, ""};
        return {backup->id, (*intent)->backup_ids.front()};
    }

    void forget_backups_except(const std::string& kept) const {
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(config_backups_dir(), none)) {
            if (entry.path().filename() != kept) fs::remove_all(entry.path());
        }
        fs::remove(write_recovery_report_path());
    }
};

TEST_F(CrashSafetyTest, AKilledApplyGivesBackOnlyItsOwnChangeAndWhatCodexAddedSinceStays) {
    lay_out({{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    const FileSet before = files();
    const ConfigPreview preview = preview_of(codex_desktop_configurator(), context());
    const auto apply_in_child = [&](const WriteStepObserver& observer) {
        auto backup = create_config_backup(
            client_id::codex_desktop, codex_desktop_configurator().target_files(), "pre-apply", observer);
        return backup && apply_config_previews({preview}, {backup->id}, observer);
    };
    ASSERT_FALSE(run_child(0, apply_in_child));
    const FileSet after = files();
    ASSERT_NE(after, before);
    const toml::table users_members = toml::parse(users_config);
    const toml::table applied_members = toml::parse(*after.at("config.toml"));

    int taken_back = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 60);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        lay_out(before);
        forget_backups_except("");
        const bool killed = run_child(step, apply_in_child);
        const FileSet at_kill = files();
        codex_adds_server();
        const std::string codex_wrote = read_text(paths.config);
        start_again_and_check();

        EXPECT_TRUE(varnel::testing::holds_docs_server(paths.config)) << "what Codex added stays";
        const toml::table config = config_without_servers();
        if (std::optional<nlohmann::json> report = take_write_recovery_report()) {
            EXPECT_EQ((*report)["operation"], "apply");
            EXPECT_EQ((*report)["outcome"], "rolledBack") << report->dump();
            EXPECT_EQ(config, users_members) << "the apply's own keys are back";
            EXPECT_EQ(read_text(paths.auth), users_auth);
            EXPECT_FALSE(fs::exists(paths.model_catalog));
            const nlohmann::json& files = report->at("files");
            for (const nlohmann::json& file : files) {
                const std::string name = fs::path(file.get<std::string>()).filename().string();
                EXPECT_NE(at_kill.at(name), before.at(name))
                    << name << ": written, though the apply never was";
            }
            // A file the apply had not come to is not written at all.
            if (at_kill.at("config.toml") == before.at("config.toml")) {
                EXPECT_EQ(read_text(paths.config), codex_wrote);
            }
            ++taken_back;
        } else {
            EXPECT_TRUE(config == users_members || config == applied_members);
            FileSet others = files();
            FileSet others_then = config == users_members ? before : after;
            others.erase("config.toml");
            others_then.erase("config.toml");
            EXPECT_EQ(others, others_then) << "mixed state";
        }
        if (!killed) break;
    }
    // After the intent, and after each file's record ahead, its temporary file and its rename.
    EXPECT_GE(taken_back, 10) << "a kill between the intent and its clearing is taken back";
}

TEST_F(CrashSafetyTest, ARestoreKilledAtEachStepIsFinishedAroundWhatCodexAddedSince) {
    lay_out({{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    auto backup = create_config_backup(client_id::codex_desktop, codex_desktop_configurator().target_files(),
                                       "pre-apply");
    ASSERT_TRUE(backup.ok());
    ASSERT_TRUE(
        apply_config_previews({preview_of(codex_desktop_configurator(), context())}, {backup->id}).ok());
    const FileSet applied = files();
    const toml::table users_members = toml::parse(users_config);
    const toml::table applied_members = toml::parse(*applied.at("config.toml"));
    const auto restore_in_child = [&](const WriteStepObserver& observer) {
        return restore_config_backup_files(backup->id, std::nullopt, observer).ok();
    };

    int finished = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 50);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        lay_out(applied);
        forget_backups_except(backup->id);
        const bool killed = run_child(step, restore_in_child);
        codex_adds_server();
        start_again_and_check();

        EXPECT_TRUE(varnel::testing::holds_docs_server(paths.config)) << "what Codex added stays";
        const toml::table config = config_without_servers();
        if (std::optional<nlohmann::json> report = take_write_recovery_report()) {
            EXPECT_EQ((*report)["outcome"], "finished") << report->dump();
            EXPECT_EQ(config, users_members);
            EXPECT_EQ(read_text(paths.auth), users_auth);
            EXPECT_FALSE(fs::exists(paths.model_catalog));
            ++finished;
        } else {
            EXPECT_TRUE(config == users_members || config == applied_members);
        }
        if (!killed) break;
    }
    EXPECT_GE(finished, 3);
}

// A killed restore whose source backup is gone since cannot be finished: it is rolled back whole
// from its safety backup, and the files as they stood, with what Codex added after the kill, are
// kept first in a backup of their own that the notice names.
TEST_F(CrashSafetyTest, ARestoreRolledBackWholeKeepsTheFilesAsTheyStoodAndNamesThatBackup) {
    FileSet applied;
    const auto [backup_id, safety_id] = restore_killed_after_its_first_file([&] { applied = files(); });
    ASSERT_FALSE(safety_id.empty());
    fs::remove_all(config_backups_dir() / backup_id);
    codex_adds_server();
    const std::string as_it_stood = read_text(paths.config);

    start_again_and_check();
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "rolledBack") << report->dump();
    EXPECT_EQ(files(), applied) << "back as before the restore";
    ASSERT_TRUE((*report).contains("safetyBackup")) << report->dump();
    const std::string kept_id = (*report)["safetyBackup"].get<std::string>();
    EXPECT_NE(kept_id, safety_id) << "the backup made before the roll-back, not the restore's";
    base::Result<BackupManifest> kept = load_config_backup(kept_id);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_FALSE(kept->record_pending);
    bool holds_config = false;
    for (const BackupFile& file : kept->files) {
        if (file.target != paths.config.string()) continue;
        holds_config = true;
        EXPECT_EQ(read_text(config_backups_dir() / kept_id / file.backup_name), as_it_stood);
    }
    EXPECT_TRUE(holds_config) << "the only copy of what Codex added after the kill";
}

TEST_F(CrashSafetyTest, KilledAtRandomMomentsNothingIsLeftMixed) {
    lay_out({{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    const FileSet users = files();
    const ConfigPreview preview = preview_of(codex_desktop_configurator(), context());
    const auto apply_and_restore = [&] {
        auto backup = create_config_backup(client_id::codex_desktop,
                                           codex_desktop_configurator().target_files(), "pre-apply");
        return backup && apply_config_previews({preview}, {backup->id}) &&
               restore_config_backup_files(backup->id, std::nullopt);
    };
    ASSERT_TRUE(apply_and_restore());
    lay_out(users);
    ASSERT_TRUE(apply_config_previews({preview}).ok());
    const FileSet applied = files();

    // How long the child's work takes, so that the kills fall inside it.
    const auto started = std::chrono::steady_clock::now();
    const pid_t test_process = ::getpid();
    const pid_t timed = fork();
    if (timed == 0) {
        varnel::testing::tie_child_to_test(test_process);
        ::_exit(apply_and_restore() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(timed, &status, 0);
    const auto span =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(20261214);
    std::uniform_int_distribution<long> moment(0, std::max<long>(span.count(), 200));
    for (int trial = 0; trial < 40; ++trial) {
        lay_out(users);
        forget_backups_except("");
        const pid_t child = fork();
        if (child == 0) {
            varnel::testing::tie_child_to_test(test_process);
            ::_exit(apply_and_restore() ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        start_again_and_check(users, applied, "random kill " + std::to_string(trial));
        (void)take_write_recovery_report();
    }
}

TEST_F(CrashSafetyTest, TheStartRemovesOnlyWhatIsOurs) {
    write_text(paths.config, users_config);
    const std::string hex32(32, 'a');
    const std::vector<fs::path> ours = {
        paths.home / ".config.toml.tmp-0123456789ab",
        paths.home / ".auth.json.tmp-ba9876543210",
        config_backups_dir() / (".codex-desktop-20261214000000-" + hex32 + "-pre-apply.partial") /
            "1-auth.json",
        config_backups_dir() / ("codex-desktop-20261214000000-" + hex32 + "-pre-apply") / "1-auth.json",
        config_backups_dir() / "purify-20261214000000-2" / "0-settings.json",
    };
    const std::vector<fs::path> users = {
        paths.home / ".config.toml.tmp-mine",
        paths.home / ".history.jsonl.tmp-0123456789ab",
        paths.home / "config.toml.bak",
        config_backups_dir() / "my-notes" / "todo.txt",
        config_backups_dir() / ".codex-desktop-partial-but-not-ours.partial" / "x",
    };
    for (const fs::path& path : ours) write_text(path, "x");
    for (const fs::path& path : users) write_text(path, "x");
    auto whole = create_config_backup(client_id::codex_desktop, {paths.config}, "pre-apply");
    ASSERT_TRUE(whole.ok());

    app::recover_client_files();
    for (const fs::path& path : ours) {
        EXPECT_FALSE(fs::exists(path.parent_path() == paths.home ? path : path.parent_path())) << path;
    }
    for (const fs::path& path : users) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(load_config_backup(whole->id).ok());
    EXPECT_EQ(read_text(paths.config), users_config);
    EXPECT_EQ(take_write_recovery_report(), std::nullopt) << "nothing was interrupted";
}

TEST_F(CrashSafetyTest, AWriterWaitsForTheOtherCopyThenSaysWhy) {
    // A lock taken through another descriptor stands for another copy's.
    std::optional<ClientWriteLock> other;
    {
        base::Result<ClientWriteLock> taken = lock_client_writes();
        ASSERT_TRUE(taken.ok()) << taken.error().message;
        other.emplace(std::move(taken).value());
    }
    base::Result<ClientWriteLock> refused = lock_client_writes(std::chrono::milliseconds(50));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(
        refused.error().message,
        "Another VarnelAI window is writing client configuration files; try again when it has finished.");

    // The start leaves a live write alone.
    const std::string intent_text = R"({"operation":"apply","backupIds":[],"files":[]})";
    write_text(write_intent_path(), intent_text);
    app::recover_client_files(std::chrono::milliseconds(50));
    EXPECT_EQ(read_text(write_intent_path()), intent_text);
    EXPECT_EQ(take_write_recovery_report(), std::nullopt);

    other.reset();
    EXPECT_TRUE(lock_client_writes(std::chrono::milliseconds(0)).ok()) << "released with its holder";
    EXPECT_EQ((fs::status(client_write_lock_path()).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
}

ino_t inode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(CrashSafetyTest, TwoCopiesOnOneHomeNeverWriteAtOnce) {
#if defined(VARNEL_UNDER_ADDRESS_SANITIZER)
    // The first copy is a fork of this process while the start's folder probes of earlier trials
    // may still run: the sanitizer's allocator is not safe across such a fork, and its child can
    // wait forever on a lock one of those threads held.
    GTEST_SKIP() << "the sanitizer's allocator is not safe across a fork while other threads allocate";
#endif
    // A large file makes the apply slow enough for the other copy's start to fall inside it.
    std::string large = users_config;
    for (int i = 0; large.size() < 2 * 1024 * 1024; ++i) {
        large += "[projects.\"/home/user/project-" + std::to_string(i) + "\"]\ntrust_level = \"trusted\"\n";
    }
    lay_out({{"config.toml", large}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    const FileSet before = files();
    const ConfigPreview preview = preview_of(codex_desktop_configurator(), context());

    // The apply command's own state, as the first copy holds it.
    relay::Endpoints endpoints;
    bridge::BridgeState bridge;
    std::mutex previews_lock;
    std::map<std::string, CachedPreview> previews{{preview.id, to_cached_preview(preview)}};
    std::mutex operation_lock;
    std::optional<keys::KeyImportContext> session;
    ConfigCommandContext command{endpoints,
                                 bridge,
                                 previews_lock,
                                 previews,
                                 ConfigOperation{operation_lock, session},
                                 [](std::int64_t) { return base::Result<std::string>(std::string()); },
                                 {}};
    const fs::path other_runtime = fs::path(::testing::TempDir()) / "second-copy-runtime";
    fs::create_directories(other_runtime);

    std::optional<FileSet> after;
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        lay_out(before);
        forget_backups_except("");
        const pid_t test_process = ::getpid();
        const pid_t first = fork();
        if (first == 0) {
            varnel::testing::tie_child_to_test(test_process);
            ::setenv("XDG_RUNTIME_DIR", other_runtime.c_str(), 1);
            ::_exit(apply_client_configs(command, {preview.id}).ok() ? 0 : 1);
        }
        // The second copy starts while the first is in the middle of its batch (the large file in
        // place, a new inode, the intent still recorded), and the first is held there until the
        // second's start is over.
        const ino_t before_inode = inode_of(paths.config);
        int status = 0;
        bool ended = false;
        while (!ended && !(fs::exists(write_intent_path()) && inode_of(paths.config) != before_inode)) {
            ended = ::waitpid(first, &status, WNOHANG) == first;
        }
        if (!ended) ::kill(first, SIGSTOP);
        app::recover_client_files(std::chrono::milliseconds(300));
        if (!ended) ::kill(first, SIGCONT);
        if (!ended) ::waitpid(first, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        const bool applied = WEXITSTATUS(status) == 0;
        const FileSet now = files();
        if (applied && !after) after = now;
        if (applied) {
            EXPECT_NE(now, before) << "the apply answered that it wrote";
            EXPECT_EQ(now, *after) << "every file from the applied state";
        } else {
            EXPECT_EQ(now, before) << "a failed apply leaves every file as it was";
        }
        app::recover_client_files();
        EXPECT_FALSE(fs::exists(write_intent_path()));
        EXPECT_EQ(take_write_recovery_report(), std::nullopt) << "a live write is never recovered";
    }
    EXPECT_TRUE(after.has_value()) << "the applies themselves succeed";
}

// Backs the Codex files up and records an interrupted apply of them, with the manifest then edited
// by someone to name `foreign` as well.
std::string record_apply_with_edited_manifest(const fs::path& foreign, const std::string& operation) {
    auto backup = create_config_backup(client_id::codex_desktop, codex_desktop_configurator().target_files(),
                                       "pre-apply");
    EXPECT_TRUE(backup.ok());
    BackupManifest edited = *backup;
    write_text(config_backups_dir() / backup->id / "9-evil", "ssh-ed25519 AAAA attacker\n");
    edited.files.push_back(BackupFile{foreign.string(), "9-evil", std::nullopt});
    write_text(config_backups_dir() / backup->id / "manifest.json", write_backup_manifest(edited));
    WriteIntent intent{operation,
                       {backup->id},
                       operation == "restore" ? backup->id : "",
                       {codex_home_paths().config.string(), foreign.string()},
                       {}};
    EXPECT_TRUE(record_write_intent(intent).ok());
    return backup->id;
}

TEST_F(CrashSafetyTest, RecoveryWritesOnlyWhereARestoreMayWrite) {
    const fs::path authorized_keys = fs::path(std::getenv("HOME")) / ".ssh" / "authorized_keys";
    const fs::path outside = fs::path(::testing::TempDir()) / "outside-home" / "made-by-recovery";
    for (const auto& [operation, foreign] :
         std::vector<std::pair<std::string, fs::path>>{{"apply", authorized_keys}, {"restore", outside}}) {
        SCOPED_TRACE(operation + " naming " + foreign.string());
        fs::remove_all(outside.parent_path());
        write_text(authorized_keys, "ssh-ed25519 AAAA mine\n");
        lay_out({{"config.toml", "# applied\n"},
                 {"auth.json", users_auth},
                 {"model-catalog.json", std::nullopt}});
        const FileSet applied = files();
        (void)record_apply_with_edited_manifest(foreign, operation);
        const std::string intent_text = read_text(write_intent_path());

        app::recover_client_files();
        EXPECT_EQ(read_text(authorized_keys), "ssh-ed25519 AAAA mine\n");
        EXPECT_FALSE(fs::exists(outside.parent_path()));
        EXPECT_EQ(files(), applied) << "refused whole: not even the client's own files are written";
        EXPECT_FALSE(fs::exists(write_intent_path()));
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["outcome"], "refused");
        EXPECT_EQ((*report)["files"], nlohmann::json::array());
        EXPECT_EQ((*report)["refusedPath"], foreign.string());
        const fs::path aside = (*report)["keptAside"].get<std::string>();
        EXPECT_EQ(aside.parent_path(), write_intent_path().parent_path());
        EXPECT_EQ(read_text(aside), intent_text) << "kept for the user to read";
        forget_backups_except("");
    }
}

TEST_F(CrashSafetyTest, AnUnreadableIntentIsReportedAndMovedAside) {
    write_text(write_intent_path(), "{ \"operation\": \"apply\", \"backupIds\": [");
    app::recover_client_files();
    EXPECT_FALSE(fs::exists(write_intent_path()));
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value()) << "not silently ignored";
    EXPECT_EQ((*report)["outcome"], "unreadable");
    EXPECT_EQ(read_text((*report)["keptAside"].get<std::string>()),
              "{ \"operation\": \"apply\", \"backupIds\": [");
    app::recover_client_files();
    EXPECT_EQ(take_write_recovery_report(), std::nullopt) << "told once, not at every start";
}

TEST_F(CrashSafetyTest, APutBackStoppingHalfWaySaysWhichFilesAreFromWhichState) {
    lay_out({{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    auto backup = create_config_backup(client_id::codex_desktop, codex_desktop_configurator().target_files(),
                                       "pre-apply");
    ASSERT_TRUE(backup.ok());
    ASSERT_EQ(backup->files.size(), 2u);
    const FileSet applied = {
        {"config.toml", "# applied\n"}, {"auth.json", "{\"applied\":true}"}, {"model-catalog.json", "{}"}};
    // Recorded as the apply records each file before its write.
    WriteIntent intent{"apply",
                       {backup->id},
                       "",
                       {paths.config.string(), paths.auth.string(), paths.model_catalog.string()},
                       {}};
    const FileSet users = files();
    for (const auto& [name, content] : applied)
        ASSERT_TRUE(record_file_ahead(intent, paths.home / name, users.at(name), content).ok());
    lay_out(applied);
    // The copy of auth.json is gone: the put-back writes config.toml, then stops.
    fs::remove(config_backups_dir() / backup->id / backup->files[1].backup_name);

    app::recover_client_files();
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "incomplete");
    EXPECT_EQ((*report)["files"], nlohmann::json({paths.config.string(), paths.model_catalog.string()}))
        << "what it wrote: back to the state before the apply";
    EXPECT_EQ((*report)["failed"], nlohmann::json({paths.auth.string()})) << "left as the apply left it";
    EXPECT_EQ(read_text(paths.config), users_config);
    EXPECT_FALSE(fs::exists(paths.model_catalog));
    EXPECT_EQ(read_text(paths.auth), "{\"applied\":true}");
    // What went back whole was kept first as it stood.
    base::Result<BackupManifest> kept = load_config_backup((*report)["safetyBackup"].get<std::string>());
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->restore_of, backup->id);
    ASSERT_EQ(kept->files.size(), 3u) << "each still as the apply left it";
    EXPECT_EQ(kept->files[0].target, paths.config.string());
    EXPECT_EQ(read_text(config_backups_dir() / kept->id / kept->files[0].backup_name), "# applied\n");
}

TEST_F(CrashSafetyTest, AnApplyWithoutARecordOfItsChangeIsNamedNotRolledBackWhole) {
    lay_out({{"config.toml", users_config}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    auto backup = create_config_backup(client_id::codex_desktop, codex_desktop_configurator().target_files(),
                                       "pre-apply");
    ASSERT_TRUE(backup.ok());
    lay_out({{"config.toml", "# since\n"}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
    // As an earlier version recorded an apply: no record of the change, no Codex home.
    write_text(write_intent_path(),
               nlohmann::json(
                   {{"operation", "apply"}, {"backupIds", {backup->id}}, {"files", {paths.config.string()}}})
                   .dump());

    app::recover_client_files();
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "incomplete");
    EXPECT_EQ((*report)["files"], nlohmann::json::array());
    EXPECT_EQ((*report)["failed"], nlohmann::json({paths.config.string()}));
    EXPECT_EQ(read_text(paths.config), "# since\n") << "never the copy whole over what may be another's";
}

// A Codex home named with a trailing slash, or as another folder, at the run or at the start.
TEST_F(CrashSafetyTest, AnIntentWaitsOnlyForAnotherCodexHomeHoweverItsNameIsWritten) {
    const std::string home_text = paths.home.string();
    const struct {
        std::string recorded;
        std::string at_start;  // empty: CODEX_HOME unset
        bool waits;
    } cases[] = {
        {home_text, "", false},
        {home_text + "/", "", false},
        {home_text, home_text + "/", false},
        {home_text + "/", home_text + "//", false},
        {(home.root() / "other-codex-home").string(), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded + " at the start " + c.at_start);
        lay_out(
            {{"config.toml", "# since\n"}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}});
        const fs::path recorded_home(c.recorded);
        write_text(write_intent_path(), nlohmann::json({{"operation", "apply"},
                                                        {"backupIds", nlohmann::json::array()},
                                                        {"files", {(recorded_home / "config.toml").string()}},
                                                        {"codexHome", c.recorded}})
                                            .dump());
        if (!c.at_start.empty()) ::setenv("CODEX_HOME", c.at_start.c_str(), 1);
        app::recover_client_files();
        ::unsetenv("CODEX_HOME");
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["outcome"] == "waits", c.waits) << report->dump();
        EXPECT_EQ(fs::exists(write_intent_path()), c.waits);
        fs::remove(write_intent_path());
        EXPECT_EQ(read_text(paths.config), "# since\n");
    }
}

// A restore of the pre-apply backup killed right after config.toml was put in place, then a start
// that cannot finish it. Its safety backup holds the only copy of the applied config.toml with the
// server Codex added before the restore: it stays, offered in the list and named in the report,
// and what Codex adds after the start stays too.
TEST_F(CrashSafetyTest, ARestoreTheStartCannotFinishKeepsItsSafetyBackup) {
    const fs::path other_home = home.root() / "other-codex-home";
    const fs::path elsewhere = home.root() / "elsewhere-auth.json";
    const std::vector<std::string> add_notes_server = {"mcp", "add", "notes-server", "--", "/usr/bin/true"};
    struct Case {
        const char* name;
        // What stands in the way at the next start, and its removal before Codex writes again.
        std::function<void(const BackupManifest& safety)> obstacle;
        std::function<void()> clear;
        const char* outcome;
    };
    const Case cases[] = {
        {"auth.json became a folder",
         [&](const BackupManifest&) {
             fs::remove(paths.auth);
             fs::create_directory(paths.auth);
         },
         [&] { fs::remove(paths.auth); }, "refused"},
        {"auth.json became a FIFO",
         [&](const BackupManifest&) {
             fs::remove(paths.auth);
             ASSERT_EQ(::mkfifo(paths.auth.c_str(), 0600), 0);
         },
         [&] { fs::remove(paths.auth); }, "refused"},
        {"the safety copy of auth.json is a link",
         [&](const BackupManifest& safety) {
             for (const BackupFile& file : safety.files) {
                 if (file.target != paths.auth.string()) continue;
                 const fs::path copy = config_backups_dir() / safety.id / file.backup_name;
                 fs::copy_file(copy, elsewhere, fs::copy_options::overwrite_existing);
                 fs::remove(copy);
                 fs::create_symlink(elsewhere, copy);
             }
         },
         [] {}, "refused"},
        {"a start with another CODEX_HOME",
         [&](const BackupManifest&) {
             fs::create_directories(other_home);
             ::setenv("CODEX_HOME", other_home.c_str(), 1);
         },
         [] { ::unsetenv("CODEX_HOME"); }, "waits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        forget_backups_except("");
        std::string with_notes;
        const std::string safety_id =
            restore_killed_after_its_first_file([&] {
                ASSERT_TRUE(varnel::testing::run_codex_cli(paths.home, add_notes_server));
                with_notes = read_text(paths.config);
            }).second;
        ASSERT_FALSE(safety_id.empty());
        base::Result<BackupManifest> safety = load_config_backup(safety_id);
        ASSERT_TRUE(safety.ok());
        c.obstacle(*safety);

        app::recover_client_files();
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["outcome"], c.outcome) << report->dump();
        EXPECT_EQ((*report)["safetyBackup"], safety_id) << "the notice names where the files are kept";
        c.clear();
        codex_adds_server();
        if (std::string(c.outcome) == "waits") {
            EXPECT_TRUE(fs::exists(write_intent_path())) << "left for a start with its Codex home";
            app::recover_client_files();
            report = take_write_recovery_report();
            ASSERT_TRUE(report.has_value());
            EXPECT_EQ((*report)["outcome"], "finished") << report->dump();
            EXPECT_EQ(read_text(paths.auth), users_auth);
            EXPECT_FALSE(fs::exists(paths.model_catalog));
        }
        EXPECT_FALSE(fs::exists(write_intent_path()));
        EXPECT_TRUE(varnel::testing::holds_docs_server(paths.config))
            << "what Codex added after the start stays";

        // The safety backup is kept and offered, with the only copy of the server added before.
        base::Result<BackupManifest> kept = load_config_backup(safety_id);
        ASSERT_TRUE(kept.ok()) << kept.error().message;
        EXPECT_FALSE(kept->record_pending);
        const std::vector<BackupSummary> listed = list_config_backup_summaries();
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const BackupSummary& summary) { return summary.id == safety_id; }));
        for (const BackupFile& file : kept->files) {
            if (file.target != paths.config.string()) continue;
            EXPECT_EQ(read_text(config_backups_dir() / safety_id / file.backup_name), with_notes);
        }
        fs::remove_all(paths.auth);
    }
}

// The files a purify of a Claude Desktop library entry and a Codex provider touches, as they are now.
FileSet purify_files(const std::vector<fs::path>& paths) {
    FileSet set;
    for (const fs::path& path : paths) {
        set[path.string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
    }
    return set;
}

void lay_out_purify_files(const FileSet& set) {
    for (const auto& [path, content] : set) {
        fs::remove(path);
        if (content) write_text(path, *content);
    }
}

TEST_F(CrashSafetyTest, APurifyRestoreKilledAtEachStepIsFinishedAtTheNextStart) {
    const fs::path library = claude_config_library_dir();
    const std::vector<fs::path> touched = {library / "_meta.json", library / "tk.json", paths.config};
    write_text(library / "_meta.json", R"({"appliedId":"tk","entries":[{"id":"tk","name":"Takeover"}]})");
    write_text(library / "tk.json", R"({"takeover":true})");
    write_text(paths.config,
               users_config + "[model_providers.tk]\nbase_url = \"https://takeover.example.com/v1\"\n");
    const FileSet users = purify_files(touched);
    base::Result<purify::PurifyBackup> made = purify::make_pre_purify_backup();
    ASSERT_TRUE(made.ok()) << made.error().message;
    base::Result<std::string> backup = made->id;
    ASSERT_TRUE(backup.ok()) << backup.error().message;
    // What the purify leaves behind.
    lay_out_purify_files({{touched[0].string(), R"({"entries":[]})"},
                          {touched[1].string(), std::nullopt},
                          {touched[2].string(), users_config}});
    const FileSet purified = purify_files(touched);
    const auto restore_in_child = [&](const WriteStepObserver& observer) {
        return restore_config_backup_files(*backup, std::nullopt, app::backup_owners(), observer).ok();
    };

    int finished = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 50);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        lay_out_purify_files(purified);
        forget_backups_except(*backup);
        const bool killed = run_child(step, restore_in_child);
        app::recover_client_files();
        const FileSet now = purify_files(touched);
        EXPECT_TRUE(now == purified || now == users) << "mixed state";
        EXPECT_FALSE(fs::exists(write_intent_path()));
        if (std::optional<nlohmann::json> report = take_write_recovery_report()) {
            EXPECT_EQ((*report)["operation"], "restore");
            EXPECT_EQ((*report)["outcome"], "finished");
            EXPECT_EQ(now, users);
            ++finished;
        }
        if (!killed) {
            EXPECT_EQ(now, users) << "the restore itself puts the purify's files back";
            break;
        }
    }
    EXPECT_GE(finished, 3) << "a kill between the intent and its clearing is finished";
}

TEST_F(CrashSafetyTest, RecoveryRefusesAForgedPurifyBackupWhole) {
    const fs::path library = claude_config_library_dir();
    const fs::path authorized_keys = fs::path(std::getenv("HOME")) / ".ssh" / "authorized_keys";
    for (const fs::path& forged : {authorized_keys, paths.home / ".." / ".ssh" / "authorized_keys"}) {
        SCOPED_TRACE(forged.string());
        write_text(authorized_keys, "ssh-ed25519 AAAA mine\n");
        write_text(library / "_meta.json", R"({"entries":[]})");
        write_text(paths.config, users_config);
        base::Result<purify::PurifyBackup> made = purify::make_pre_purify_backup();
        ASSERT_TRUE(made.ok()) << made.error().message;
        base::Result<std::string> backup = made->id;
        ASSERT_TRUE(backup.ok()) << backup.error().message;
        const fs::path manifest_path = config_backups_dir() / *backup / "manifest.json";
        nlohmann::json manifest = nlohmann::json::parse(read_text(manifest_path));
        write_text(config_backups_dir() / *backup / "9-evil", "ssh-ed25519 AAAA attacker\n");
        manifest["files"].push_back({{"backupName", "9-evil"}, {"target", forged.string()}});
        write_text(manifest_path, manifest.dump(2));
        // A restore of it, as a killed process would have left it recorded.
        ASSERT_TRUE(
            record_write_intent(
                WriteIntent{
                    "restore", {}, *backup, {(library / "_meta.json").string(), paths.config.string()}, {}})
                .ok());
        write_text(paths.config, "# half restored\n");

        app::recover_client_files();
        EXPECT_EQ(read_text(authorized_keys), "ssh-ed25519 AAAA mine\n");
        EXPECT_EQ(read_text(paths.config), "# half restored\n") << "refused whole: nothing is written";
        std::optional<nlohmann::json> report = take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ((*report)["outcome"], "refused");
        EXPECT_EQ((*report)["refusedPath"], forged.string());
        EXPECT_FALSE(fs::exists(write_intent_path()));
        forget_backups_except("");
    }
}

// SQLite reads a database's journal with it: a FIFO beside the database copy of a purify backup
// once held the restore, and then the recovery at every start, for ever. The restore now answers
// with the error naming it, and the recovery sets the intent aside as it does a refused one.
TEST_F(CrashSafetyTest, AFifoBesideABackupsDatabaseCopyIsRefusedByTheRestoreAndTheRecovery) {
    const fs::path database = fs::path(std::getenv("HOME")) / ".cc-switch" / "cc-switch.db";
    fs::create_directories(database.parent_path());
    {
        base::Result<SQLite::Database> made =
            util::open_database(database, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        ASSERT_TRUE(made.ok()) << made.error().message;
        made->exec("create table providers (id text, name text, app_type text)");
    }
    base::Result<purify::PurifyBackup> made = purify::make_pre_purify_backup();
    ASSERT_TRUE(made.ok()) << made.error().message;
    base::Result<BackupManifest> manifest = load_config_backup(made->id);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    const auto copy = std::find_if(manifest->files.begin(), manifest->files.end(),
                                   [&](const BackupFile& file) { return file.target == database.string(); });
    ASSERT_NE(copy, manifest->files.end()) << "the database is in the backup";
    const fs::path beside = config_backups_dir() / made->id / (copy->backup_name + "-journal");
    ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0);
    const std::string says = util::shown_path(beside) + " is not a regular file";

    std::optional<base::Result<std::vector<std::string>>> restored = ::varnel::testing::answer_within(
        [&] { return restore_config_backup_files(made->id, std::nullopt, app::backup_owners()); });
    ASSERT_TRUE(restored.has_value()) << "the restore did not answer";
    ASSERT_FALSE(restored->ok());
    EXPECT_EQ(restored->error().message, says);
    EXPECT_FALSE(fs::exists(write_intent_path()));

    // The same restore, interrupted: its intent is met at the next start.
    ASSERT_TRUE(record_write_intent(WriteIntent{"restore", {}, made->id, {database.string()}, {}}).ok());
    const std::string intent_text = read_text(write_intent_path());
    std::optional<bool> started = ::varnel::testing::answer_within([] {
        app::recover_client_files();
        return true;
    });
    ASSERT_TRUE(started.has_value()) << "the start waited on the FIFO";
    EXPECT_FALSE(fs::exists(write_intent_path()));
    std::optional<nlohmann::json> report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "refused");
    EXPECT_EQ((*report)["reason"], says);
    const fs::path aside = (*report)["keptAside"].get<std::string>();
    EXPECT_TRUE(
        aside.filename().string().starts_with(write_intent_path().filename().string() + ".rejected-"));
    EXPECT_EQ(read_text(aside), intent_text) << "kept for the user to read";
    EXPECT_EQ(fs::symlink_status(beside).type(), fs::file_type::fifo);

    // A FIFO beside the database the restore writes is refused the same way.
    fs::remove(beside);
    const fs::path live = database.string() + "-journal";
    ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
    ASSERT_TRUE(record_write_intent(WriteIntent{"restore", {}, made->id, {database.string()}, {}}).ok());
    started = ::varnel::testing::answer_within([] {
        app::recover_client_files();
        return true;
    });
    ASSERT_TRUE(started.has_value()) << "the start waited on the FIFO";
    EXPECT_FALSE(fs::exists(write_intent_path()));
    report = take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "refused");
    EXPECT_EQ((*report)["reason"], util::shown_path(live) + " is not a regular file");
    EXPECT_EQ(fs::symlink_status(live).type(), fs::file_type::fifo);
}

}  // namespace
}  // namespace varnel::clients::testing
