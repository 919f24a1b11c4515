// The undo of a CC Switch clean-up, and the undo of that undo, through the program's commands after
// CC Switch went on writing its database: a provider a newer row of CC Switch's refers to is not
// taken out from under it, settings.json's pointer stays with the database's, a transaction a trigger
// undid names the providers by their names, and a database in write-ahead-log mode is left with no
// log or index beside it that the program made.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify_fixture.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;

class CcSwitchLaterWrites : public TakenOverHomeCommands {
public:
    std::string clean_up_p1() {
        const json report = answer("purify_environment", {{"ids", json::array({"cc-switch:provider:p1"})}});
        return report.value("backupId", std::string());
    }

    // The safety backup the last undo of `backup_id` made.
    std::string safety_of(const std::string& backup_id) {
        for (const json& listed : answer("list_config_backups", json::object()))
            if (listed.value("restoreOf", std::string()) == backup_id) return listed["id"];
        return {};
    }

    static bool says(const json& answer, const std::string& text) {
        const json& warnings = answer["warnings"];
        return std::any_of(warnings.begin(), warnings.end(), [&](const json& warning) {
            return warning.get<std::string>().find(text) != std::string::npos;
        });
    }

    // What SQLite keeps beside the database while it is in use.
    std::vector<std::string> companions() const {
        std::vector<std::string> found;
        for (const char* ending : {"-wal", "-shm", "-journal"})
            if (fs::exists(database().string() + ending)) found.push_back(ending);
        return found;
    }
};

// CC Switch's tables as a newer version declares them: numbered endpoints that refer to their
// provider, deleted with it.
void lay_out_cascading_cc_switch(const fs::path& folder) {
    fs::create_directories(folder);
    SQLite::Database db((folder / "cc-switch.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "create table providers (id text primary key, name text, app_type text);"
        "create table provider_endpoints (id integer primary key, provider_id text references providers(id) "
        "on delete cascade, app_type text, url text);"
        "create table settings (key text primary key, value text);"
        "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('c1', 'Code', 'claude');"
        "insert into provider_endpoints values (1, 'p1', 'claude-desktop', 'https://one.example'), "
        "(2, 'c1', 'claude', 'https://code.example');"
        "insert into settings values ('currentProviderClaudeDesktop', 'p1');");
}

TEST_F(CcSwitchLaterWrites, TheUndoOfAnUndoKeepsAProviderANewerRowRefersTo) {
    lay_out_cascading_cc_switch(cc_switch);
    lay_out_cc_switch_settings_files();
    const std::string backup_id = clean_up_p1();
    ASSERT_FALSE(backup_id.empty());
    ASSERT_EQ(provider_rows(), std::vector<std::string>{"c1"});
    ASSERT_TRUE(undo(backup_id)["warnings"].empty());
    ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1"}));
    const std::string safety = safety_of(backup_id);
    ASSERT_FALSE(safety.empty());

    // CC Switch, with its foreign keys on, gives p1 a second endpoint.
    {
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA foreign_keys = ON");
        db.exec("insert into provider_endpoints values (3, 'p1', 'claude-desktop', 'https://newer.example')");
    }
    const json again = undo(safety);
    EXPECT_TRUE(says(again, "「Relay One」")) << again.dump();
    EXPECT_TRUE(says(again, "CC Switch 此后写入的端点仍指向它")) << again.dump();
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1"}));
    EXPECT_EQ(rows("select id, provider_id from provider_endpoints order by id"),
              (std::vector<std::string>{"1|p1", "2|c1", "3|p1"}));
    // Nor does the pointer to it go while it stays.
    EXPECT_EQ(rows("select value from settings where key = 'currentProviderClaudeDesktop'"),
              std::vector<std::string>{"p1"});

    // Once CC Switch's endpoint is gone, the undo of the undo takes p1 out, and only its own rows.
    cc_switch_runs("delete from provider_endpoints where id = 3");
    const json last = undo(safety);
    EXPECT_TRUE(last["warnings"].empty()) << last.dump();
    EXPECT_EQ(provider_rows(), std::vector<std::string>{"c1"});
    EXPECT_EQ(rows("select id from provider_endpoints order by id"), std::vector<std::string>{"2"});
}

TEST_F(CcSwitchLaterWrites, SettingsPointerStaysWithTheDatabasesPointerCCSwitchMovedSince) {
    lay_out_cc_switch();
    const std::string backup_id = clean_up_p1();
    ASSERT_FALSE(backup_id.empty());
    const std::string settings_after_clean_up = read_text(cc_switch / "settings.json");
    ASSERT_EQ(settings_after_clean_up.find("currentProviderClaudeDesktop"), std::string::npos);

    // CC Switch points its database at p2, and leaves settings.json as it is.
    cc_switch_runs("insert into settings values ('currentProviderClaudeDesktop', 'p2')");
    const json restored = undo(backup_id);
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    EXPECT_EQ(rows("select value from settings where key = 'currentProviderClaudeDesktop'"),
              std::vector<std::string>{"p2"});
    EXPECT_EQ(read_text(cc_switch / "settings.json"), settings_after_clean_up)
        << "settings.json's pointer is not set to p1 beside a database that points at p2";
    EXPECT_TRUE(says(
        restored, "settings.json 的 currentProviderClaudeDesktop 未放回：CC Switch 此后将当前服务商换成了"))
        << restored.dump();
}

TEST_F(CcSwitchLaterWrites, AnUndoATriggerRolledBackNamesTheProviderByItsName) {
    lay_out_cc_switch();
    const std::string backup_id = clean_up_p1();
    ASSERT_FALSE(backup_id.empty());
    cc_switch_runs(
        "create trigger no_new_providers before insert on providers begin select raise(rollback, 'locked'); "
        "end");
    const json restored = undo(backup_id);
    EXPECT_TRUE(says(restored, "「Relay One」")) << restored.dump();
    EXPECT_FALSE(says(restored, "「p1」")) << restored.dump();
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p2"}));
}

TEST_F(CcSwitchLaterWrites, ADatabaseInWriteAheadLogModeIsLeftWithoutALogTheProgramMade) {
    lay_out_everything();
    cc_switch_runs("PRAGMA journal_mode = WAL");
    ASSERT_EQ(companions(), std::vector<std::string>{});

    const json scan = answer("scan_environment_purify", json::object());
    ASSERT_TRUE(scan.dump().find("cc-switch:provider:p1") != std::string::npos) << scan.dump();
    EXPECT_EQ(companions(), std::vector<std::string>{}) << "after the scan";
    const std::string backup_id = clean_up_p1();
    ASSERT_FALSE(backup_id.empty());
    EXPECT_EQ(companions(), std::vector<std::string>{}) << "after the clean-up";
    const json restored = undo(backup_id);
    EXPECT_TRUE(restored["warnings"].empty()) << restored.dump();
    EXPECT_EQ(companions(), std::vector<std::string>{}) << "after the undo";
    ASSERT_FALSE(undo(safety_of(backup_id))["files"].empty());
    EXPECT_EQ(companions(), std::vector<std::string>{}) << "after the undo of the undo";
    // (Read last: the test's own read-only look leaves SQLite's log behind.)
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p2"}));

    // A log CC Switch keeps while it runs stays where it is.
    SQLite::Database held(database().string(), SQLite::OPEN_READWRITE);
    held.exec("insert into settings values ('language', 'en')");
    ASSERT_TRUE(fs::exists(database().string() + "-wal"));
    (void)answer("scan_environment_purify", json::object());
    EXPECT_TRUE(fs::exists(database().string() + "-wal"));
    EXPECT_TRUE(fs::exists(database().string() + "-shm"));
}

}  // namespace
}  // namespace varnel::purify
