// A purify undone from its backup through the backup store, on a real taken-over HOME: every file
// and the CC Switch database come back as they were, the undo can itself be undone, a manifest
// that names anything but the purify's own files is refused whole, and CC Switch's database is not
// put back under a CC Switch that holds it open, nor without the rows a log it left behind holds.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_execution.hpp"
#include "purify_fixture.hpp"
#include "support/holding_child.hpp"
#include "support/test_child.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHome;
using testing::write_text;
namespace fs = std::filesystem;

// Every file the purify may touch, by path, with its bytes (none when absent).
using FileSet = std::map<std::string, std::optional<std::string>>;

class PurifyRestore : public TakenOverHome {
public:
    // What a restore may write.
    clients::BackupOwners owners() const {
        clients::BackupOwners all = clients::client_backup_owners();
        all.push_back(purify_backup_owner());
        return all;
    }

    // CC Switch with its database open.
    std::unique_ptr<varnel::testing::HoldingChild> start_cc_switch() const {
        const fs::path database = cc_switch / "cc-switch.db";
        return std::make_unique<varnel::testing::HoldingChild>("cc-switch", [database] {
            if (::open(database.c_str(), O_RDWR) < 0) throw std::runtime_error("cannot open");
        });
    }

    FileSet files() const {
        FileSet set;
        for (const char* name : {"_meta.json", "aaa.json", "bbb.json", "leftover.json", "_private.json"}) {
            const fs::path path = library / name;
            set[path.string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        }
        for (const fs::path& path :
             {codex_config, cc_switch / "settings.json", cc_switch / "live-state.json"}) {
            set[path.string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        }
        return set;
    }

    std::string purify_everything() {
        base::Result<PurifyReport> report = purify_selected_findings(endpoints, {});
        EXPECT_TRUE(report.ok()) << report.error().message;
        return report ? report->backup_id : std::string();
    }

    fs::path manifest_path(const std::string& id) const {
        return clients::config_backups_dir() / id / "manifest.json";
    }
};

unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

TEST_F(PurifyRestore, APurifyIsUndoneWholeAndTheUndoCanItselfBeUndone) {
    lay_out_everything();
    fs::permissions(codex_config, fs::perms(0640));
    const FileSet before = files();
    const std::string backup_id = purify_everything();
    ASSERT_FALSE(backup_id.empty());
    const FileSet purified = files();
    ASSERT_NE(purified, before);
    ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1"}));

    base::Result<std::vector<std::string>> restored =
        clients::restore_config_backup_files(backup_id, std::nullopt, owners());
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    EXPECT_TRUE(std::find(restored->begin(), restored->end(), codex_config.string()) != restored->end());
    EXPECT_EQ(files(), before) << "every file back byte for byte, the removed entries included";
    EXPECT_EQ(mode_of(codex_config), 0640u);
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    EXPECT_EQ(settings_rows(), 3);
    EXPECT_EQ(read_text(library / ".." / ".." / "escape.json"), "must stay");

    // The restore's own safety backup belongs to the purify too, and puts the purified state back.
    const std::vector<clients::BackupSummary> list = clients::list_config_backup_summaries();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].client_id, "purify");
    EXPECT_TRUE(list[0].id.ends_with("-restore-safety")) << list[0].id;
    ASSERT_TRUE(clients::restore_config_backup_files(list[0].id, std::nullopt, owners()).ok());
    EXPECT_EQ(files(), purified);
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1"}));
}

TEST_F(PurifyRestore, AMissingMetaFileThePurifyCreatedGoesAgain) {
    write_text(library / "orphan.json", R"({"left":"over"})");
    const std::string backup_id = purify_everything();
    ASSERT_FALSE(backup_id.empty());
    ASSERT_TRUE(fs::exists(library / "_meta.json")) << "the purify writes the registry it lacked";
    ASSERT_TRUE(clients::restore_config_backup_files(backup_id, std::nullopt, owners()).ok());
    EXPECT_FALSE(fs::exists(library / "_meta.json"));
    EXPECT_EQ(read_text(library / "orphan.json"), R"({"left":"over"})");
}

TEST_F(PurifyRestore, AForgedManifestIsRefusedWholeBeforeAnythingIsWritten) {
    lay_out_everything();
    const std::string backup_id = purify_everything();
    ASSERT_FALSE(backup_id.empty());
    const FileSet purified = files();
    const nlohmann::json original = nlohmann::json::parse(read_text(manifest_path(backup_id)));
    const fs::path authorized_keys = home.root() / ".ssh" / "authorized_keys";
    const fs::path bashrc = home.root() / ".bashrc";
    const fs::path escape = library / ".." / ".." / "escape.json";
    write_text(authorized_keys, "ssh-ed25519 AAAA mine\n");
    write_text(bashrc, "# mine\n");

    struct Case {
        const char* name;
        fs::path target;
        bool absent;  // named as a file to remove rather than one to write
    };
    const Case cases[] = {
        {"a file of no client", authorized_keys, false},
        {"out of the Codex folder through ..", home.root() / ".codex" / ".." / ".ssh" / "authorized_keys",
         false},
        {"out of the library through ..", escape, false},
        {"a folder below the library", library / "nested" / "aaa.json", false},
        {"a library file that is not JSON", library / "notes.txt", false},
        {"another file of CC Switch", cc_switch / "config.json", false},
        {"a file to remove", bashrc, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json forged = original;
        if (c.absent) {
            forged["absentTargets"] = {c.target.string()};
        } else {
            // Another entry pointing at a real copy, after the purify's own ones.
            nlohmann::json entry = forged["files"][0];
            entry["target"] = c.target.string();
            forged["files"].push_back(entry);
        }
        write_text(manifest_path(backup_id), forged.dump(2));
        base::Result<std::vector<std::string>> restored =
            clients::restore_config_backup_files(backup_id, std::nullopt, owners());
        ASSERT_FALSE(restored.ok());
        EXPECT_EQ(restored.error().message,
                  "backup target is not a supported client configuration: " + c.target.string());
        EXPECT_EQ(files(), purified) << "not even the purify's own files are written";
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1"}));
        EXPECT_EQ(read_text(authorized_keys), "ssh-ed25519 AAAA mine\n");
        EXPECT_EQ(read_text(bashrc), "# mine\n");
        EXPECT_EQ(read_text(escape), "must stay");
        EXPECT_FALSE(fs::exists(library / "nested"));
        EXPECT_FALSE(fs::exists(cc_switch / "config.json"));
        EXPECT_EQ(clients::list_config_backup_summaries().size(), 1u) << "no safety backup either";
    }
    // Only the store's own owners restore: a client's restore never takes a purify backup.
    write_text(manifest_path(backup_id), original.dump(2));
    base::Result<std::vector<std::string>> as_client =
        clients::restore_config_backup_files(backup_id, std::nullopt);
    ASSERT_FALSE(as_client.ok());
    EXPECT_EQ(as_client.error().message, "client is not supported: purify");
    EXPECT_EQ(clients::restore_config_backup_files(backup_id, std::string("codex-desktop"), owners())
                  .error()
                  .message,
              "backup does not belong to the selected configuration group");
    EXPECT_EQ(files(), purified);
}

TEST_F(PurifyRestore, CCSwitchsDatabaseIsNotPutBackWhileCCSwitchHoldsIt) {
    lay_out_everything();
    const std::string with_database = purify_everything();
    ASSERT_FALSE(with_database.empty());
    const FileSet purified = files();
    const auto running = start_cc_switch();
    base::Result<std::vector<std::string>> refused =
        clients::restore_config_backup_files(with_database, std::nullopt, owners());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, cc_switch_database_held_restore_refusal(platform::FileHolder{
                                           "cc-switch", running->pid(), cc_switch / "cc-switch.db"}));
    EXPECT_EQ(files(), purified) << "refused whole: no file of the backup is written";
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(clients::list_config_backup_summaries().size(), 1u);

    // A purify that never saw CC Switch's database restores while CC Switch runs.
    fs::remove_all(cc_switch);
    lay_out_codex();
    const std::string before = read_text(codex_config);
    const std::string without_database = purify_everything();
    ASSERT_FALSE(without_database.empty());
    ASSERT_NE(read_text(codex_config), before);
    ASSERT_TRUE(clients::restore_config_backup_files(without_database, std::nullopt, owners()).ok());
    EXPECT_EQ(read_text(codex_config), before);
}

TEST_F(PurifyRestore, ARowALogCCSwitchLeftHoldsSurvivesTheUndoAndItsLogStays) {
    lay_out_everything();
    const std::string backup_id = purify_everything();
    ASSERT_FALSE(backup_id.empty());
    const fs::path database = cc_switch / "cc-switch.db";

    // CC Switch, in write-ahead-log mode, commits a row and is killed before it folds the log in.
    const pid_t test_process = ::getpid();
    const pid_t child = fork();
    if (child == 0) {
        varnel::testing::tie_child_to_test(test_process);
        try {
            SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
            db.exec("PRAGMA journal_mode=WAL");
            db.exec("PRAGMA wal_autocheckpoint=0");
            db.exec("insert into providers values ('late', 'Late', 'claude')");
            ::_exit(0);  // never closed: the log stays beside the database, as after a crash
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(fs::file_size(database.string() + "-wal"), 0u);

    ASSERT_TRUE(clients::restore_config_backup_files(backup_id, std::nullopt, owners()).ok());
    EXPECT_TRUE(fs::exists(database.string() + "-wal")) << "the log CC Switch left is its own";
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "late", "p1", "p2"}));
    {
        SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    // The undo of the restore takes back only what the restore put back.
    const std::vector<clients::BackupSummary> list = clients::list_config_backup_summaries();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_TRUE(clients::restore_config_backup_files(list[0].id, std::nullopt, owners()).ok());
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "late"}));
}

}  // namespace
}  // namespace varnel::purify
