// The undo of a CC Switch clean-up through the program's commands, on a real CC Switch database
// under a temporary HOME: CC Switch keeps working after the clean-up, and the undo puts back only
// the rows and settings members the clean-up removed, where they are still as it left them; what
// CC Switch added or changed since stays, and every other byte of its settings file with it. Only a
// database that is gone gets the backup's copy whole, and a clean-up that changed
// nothing leaves no backup to undo.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify_fixture.hpp"
#include "support/holding_child.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;
namespace fs = std::filesystem;
using nlohmann::json;

class CcSwitchUndo : public TakenOverHomeCommands {
public:
    // An empty id means the clean-up reported no backup, while "missing" means the answer had no
    // backupId at all. With an empty array of ids, the tests below see both Claude Desktop
    // providers go.
    std::string purify(const json& ids) {
        const json report = answer("purify_environment", {{"ids", ids}});
        return report.value("backupId", std::string("missing"));
    }

    std::vector<std::string> backup_ids() {
        std::vector<std::string> ids;
        for (const json& backup : answer("list_config_backups", json::object())) ids.push_back(backup["id"]);
        return ids;
    }
};

// Runs in three stages: clean-up, then undo, then undo of the undo, with new CC Switch rows
// written before each undo. Those rows must survive both, so neither undo may simply copy an older
// database over the live one.
TEST_F(CcSwitchUndo, TheUndoPutsBackWhatTheCleanUpRemovedAndKeepsWhatCCSwitchDidSince) {
    lay_out_everything();
    const std::string live_state_before = read_text(cc_switch / "live-state.json");
    const std::string codex_before = read_text(codex_config);
    const std::string backup_id = purify(json::array());
    ASSERT_FALSE(backup_id.empty());
    ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1"}));
    ASSERT_EQ(read_text(cc_switch / "settings.json"),
              R"({"visibleApps":{"claude":true,"claude-desktop":false}})");

    // CC Switch adds two providers and writes its settings anew, with a language chosen.
    cc_switch_runs(
        "insert into providers values ('n1', 'New One', 'claude-desktop'), ('n2', 'New Two', 'claude');"
        "insert into provider_endpoints values ('n1', 'claude-desktop');"
        "insert into settings values ('language', 'zh')");
    // The layout differs on purpose from the one-line file the clean-up left. An undo that parsed
    // the file and wrote it out afresh would fail the byte comparison below.
    write_text(cc_switch / "settings.json",
               "{\n  \"visibleApps\": {\n    \"claude\": true,\n    \"claude-desktop\": false\n  },\n"
               "  \"language\": \"zh\"\n}");

    const json restored = undo(backup_id);
    ASSERT_TRUE(restored["files"].is_array()) << restored.dump();
    // n1 has the same app type as the removed p1 and p2, so its survival shows that the undo adds
    // rows back and does not reset all claude-desktop rows to the backup's.
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n1", "n2", "p1", "p2"}));
    EXPECT_EQ(rows("select provider_id, app_type from provider_endpoints order by provider_id"),
              (std::vector<std::string>{"c1|claude", "n1|claude-desktop", "p1|claude-desktop",
                                        "p2|claude-desktop"}));
    // p2 comes back with 0 and p1 with 1: the rows return with their own values, not with a
    // default.
    EXPECT_EQ(rows("select provider_id, healthy from provider_health order by provider_id"),
              (std::vector<std::string>{"c1|1", "p1|1", "p2|0"}));
    EXPECT_EQ(rows("select key, value from settings order by key"),
              (std::vector<std::string>{"claude_desktop_gateway_token|t", "currentProviderClaudeDesktop|p1",
                                        "language|zh", "other|x"}));
    // Two edits are expected in the new text: the pointer goes in as the first member, in the
    // file's own indentation, and "claude-desktop" turns from false to true where it stands.
    EXPECT_EQ(read_text(cc_switch / "settings.json"),
              "{\n  \"currentProviderClaudeDesktop\": \"p1\",\n  \"visibleApps\": {\n    \"claude\": true,\n"
              "    \"claude-desktop\": true\n  },\n  \"language\": \"zh\"\n}")
        << "the members the clean-up changed are back, every other byte as CC Switch wrote it";
    EXPECT_EQ(read_text(cc_switch / "live-state.json"), live_state_before);
    EXPECT_EQ(read_text(codex_config), codex_before) << "the other targets are put back as before";
    EXPECT_FALSE(fs::exists(database().string() + ".purify-undo-tmp"));

    // The undo is undone the same way: what it put back goes again, CC Switch's work stays.
    cc_switch_runs("insert into providers values ('n3', 'Newer', 'claude')");
    // An undo makes a backup of its own, known by the ending of its id. Only one undo has run so
    // far, so the first match is the one wanted.
    const std::vector<std::string> listed = backup_ids();
    const auto safety = std::find_if(listed.begin(), listed.end(),
                                     [](const std::string& id) { return id.ends_with("-restore-safety"); });
    ASSERT_NE(safety, listed.end());
    ASSERT_TRUE(undo(*safety)["files"].is_array());
    // n3 was written after the safety backup was made and still stays; only p1 and p2, which the
    // first undo had put back, go.
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n1", "n2", "n3"}));
    EXPECT_EQ(rows("select key, value from settings order by key"),
              (std::vector<std::string>{"language|zh", "other|x"}));
    // Both edits are taken out again, which gives back exactly the text CC Switch wrote, with its
    // language member.
    EXPECT_EQ(read_text(cc_switch / "settings.json"),
              "{\n  \"visibleApps\": {\n    \"claude\": true,\n    \"claude-desktop\": false\n  },\n"
              "  \"language\": \"zh\"\n}");
}

// Only p1 is cleaned up here, so p2 remains and "claude-desktop" stays true in visibleApps. The
// cases differ in what has taken the place of the removed provider or of its pointer by the time
// the undo runs.
TEST_F(CcSwitchUndo, WhatCCSwitchChangedSinceInThePlaceOfARemovedRowIsKept) {
    struct Case {
        const char* name;
        const char* since;           // what CC Switch runs after the clean-up
        const char* settings_since;  // settings.json as CC Switch writes it then; none: left alone
        std::vector<std::string> providers;
        std::vector<std::string> pointer;
        const char* settings_after;
        // Endpoints expected for p1 after the undo. The default serves the cases in which p1
        // returns; the last case overrides it with an empty list, as p1's old endpoint must not
        // attach itself to the new p1.
        std::vector<std::string> endpoints = {"p1"};
    };
    const Case cases[] = {
        {"nothing since: the pointer comes back",
         "",
         nullptr,
         {"c1|Code", "p1|Relay One", "p2|Relay Two"},
         {"p1"},
         R"({"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,"claude-desktop":true}})"},
        {"the pointer names another provider since",
         "insert into settings values ('currentProviderClaudeDesktop', 'p2')",
         R"({"visibleApps":{"claude":true,"claude-desktop":true},"currentProviderClaudeDesktop":"p2"})",
         {"c1|Code", "p1|Relay One", "p2|Relay Two"},
         {"p2"},
         R"({"visibleApps":{"claude":true,"claude-desktop":true},"currentProviderClaudeDesktop":"p2"})"},
        // The removed provider cannot come back: nor do its rows and the pointers to it.
        {"the provider was made anew since",
         "insert into providers values ('p1', 'Mine', 'claude-desktop')",
         nullptr,
         {"c1|Code", "p1|Mine", "p2|Relay Two"},
         {},
         R"({"visibleApps":{"claude":true,"claude-desktop":true}})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cc_switch);
        lay_out_cc_switch();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p2"}));
        // The pointer row has to be gone before the second case inserts its own, so that p2's row
        // is the only pointer the undo meets.
        ASSERT_TRUE(rows("select value from settings where key = 'currentProviderClaudeDesktop'").empty());
        if (*c.since != '\0') cc_switch_runs(c.since);
        if (c.settings_since != nullptr) write_text(cc_switch / "settings.json", c.settings_since);

        ASSERT_TRUE(undo(backup_id)["files"].is_array());
        // Names are compared along with ids, because in the last case p1 exists either way and
        // only "Mine" against "Relay One" tells whose row it is.
        EXPECT_EQ(rows("select id, name from providers order by id"), c.providers);
        EXPECT_EQ(rows("select value from settings where key = 'currentProviderClaudeDesktop'"), c.pointer);
        EXPECT_EQ(read_text(cc_switch / "settings.json"), c.settings_after);
        EXPECT_EQ(rows("select provider_id from provider_endpoints where provider_id = 'p1'"), c.endpoints);
    }
}

// Checks that a returning row takes its old number. Endpoint 1 belongs to p1 and 2 to p2; the one
// added after the clean-up gets 3, so 1 is still free when the undo puts it back.
TEST_F(CcSwitchUndo, TablesWithKeysGetTheirRowsBackUnderTheirOwnKeys) {
    // CC Switch's tables as it declares them: keyed providers and settings, numbered endpoints.
    fs::create_directories(cc_switch);
    {
        // This layout has no provider_health table and the test writes no settings.json, so the
        // clean-up and the undo must also cope without them. The inner scope closes the connection
        // before the commands open the database.
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "create table providers (id text not null, app_type text not null, name text, primary key (id, "
            "app_type));"
            "create table provider_endpoints (id integer primary key autoincrement, provider_id text, "
            "app_type "
            "text, url text);"
            "create table settings (key text primary key, value text);"
            "insert into providers values ('p1', 'claude-desktop', 'Relay One'), ('p2', 'claude-desktop', "
            "'Relay "
            "Two');"
            "insert into provider_endpoints (provider_id, app_type, url) values ('p1', 'claude-desktop', "
            "'https://one'), ('p2', 'claude-desktop', 'https://two');"
            "insert into settings values ('currentProviderClaudeDesktop', 'p1'), "
            "('claude_desktop_gateway_token', "
            "'t')");
    }
    const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
    ASSERT_FALSE(backup_id.empty());
    ASSERT_EQ(rows("select id, provider_id from provider_endpoints order by id"),
              (std::vector<std::string>{"2|p2"}));
    // Both statements touch p2, which the clean-up left in place. The undo must neither drop the
    // spare endpoint nor return the old name "Relay Two".
    cc_switch_runs(
        "insert into provider_endpoints (provider_id, app_type, url) values ('p2', 'claude-desktop', "
        "'https://spare');"
        "update providers set name = 'Renamed' where id = 'p2'");

    ASSERT_TRUE(undo(backup_id)["files"].is_array());
    EXPECT_EQ(rows("select id, name from providers order by id"),
              (std::vector<std::string>{"p1|Relay One", "p2|Renamed"}));
    EXPECT_EQ(rows("select id, provider_id, url from provider_endpoints order by id"),
              (std::vector<std::string>{"1|p1|https://one", "2|p2|https://two", "3|p2|https://spare"}));
    // The token never left, since p2 still uses it; only the pointer had to be put back, and
    // neither key may appear twice.
    EXPECT_EQ(
        rows("select key, value from settings order by key"),
        (std::vector<std::string>{"claude_desktop_gateway_token|t", "currentProviderClaudeDesktop|p1"}));
}

// Tells two kinds of loss apart: with no database file there is nothing to merge rows into, so the
// whole copy is used, while a file that is there but unreadable is left alone.
TEST_F(CcSwitchUndo, OnlyALiveDatabaseThatIsGoneGetsTheBackupsCopyWhole) {
    lay_out_cc_switch();
    std::string backup_id = purify(json::array());
    ASSERT_FALSE(backup_id.empty());
    fs::remove(database());
    ASSERT_TRUE(undo(backup_id)["files"].is_array());
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    EXPECT_EQ(settings_rows(), 3);

    // A file SQLite cannot read as a database is CC Switch's to mend: it stays as it is.
    fs::remove_all(cc_switch);
    lay_out_cc_switch();
    backup_id = purify(json::array());
    ASSERT_FALSE(backup_id.empty());
    // Plain text without SQLite's header, so the path exists but does not open as a database.
    write_text(database(), "CC Switch crashed while writing this");
    const json restored = undo(backup_id)["files"];
    EXPECT_EQ(read_text(database()), "CC Switch crashed while writing this");
    // The answer must agree with the disk: a database that was left alone may not be listed among
    // the files put back.
    EXPECT_EQ(std::find(restored.begin(), restored.end(), database().string()), restored.end())
        << restored.dump();
}

TEST_F(CcSwitchUndo, ABackupWithoutARecordPutsBackOnlyWhatACleanUpRemoves) {
    lay_out_everything();
    const std::string backup_id = purify(json::array());
    ASSERT_FALSE(backup_id.empty());
    // As an earlier version made it: the manifest says nothing of what the clean-up changed.
    const fs::path manifest_path = clients::config_backups_dir() / backup_id / "manifest.json";
    json manifest = json::parse(read_text(manifest_path));
    // Makes sure the record was there to begin with; otherwise the erase would do nothing and the
    // test would not exercise a backup without one.
    ASSERT_TRUE(manifest.contains("changes"));
    manifest.erase("changes");
    write_text(manifest_path, manifest.dump(2));
    // The deleted 'other' row is still in the backup's copy. An undo that returned every row
    // missing from the live database would bring it back, so this shows that the undo keeps to the
    // kinds of row a clean-up removes.
    cc_switch_runs(
        "insert into providers values ('n1', 'New', 'claude-desktop');"
        "delete from settings where key = 'other'");

    ASSERT_TRUE(undo(backup_id)["files"].is_array());
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n1", "p1", "p2"}));
    EXPECT_EQ(rows("select key from settings order by key"),
              (std::vector<std::string>{"claude_desktop_gateway_token", "currentProviderClaudeDesktop"}))
        << "a row the clean-up never touches stays as CC Switch left it";
    EXPECT_EQ(read_text(cc_switch / "settings.json"),
              R"({"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,"claude-desktop":true}})");
}

// Brings about failure in two ways and expects the same end each time: every outcome failed, an
// empty backup id, all providers still there and nothing left in the backups folder.
TEST_F(CcSwitchUndo, ACleanUpThatChangedNothingLeavesNoBackupAndNoUndo) {
    struct Case {
        const char* name;
        bool held;  // CC Switch holds its database; else settings.json cannot be backed up
    };
    for (const Case& c : {Case{"CC Switch holds its database", true}, Case{"nothing could run", false}}) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the checks at the end speak only of the clean-up run in
        // this pass.
        fs::remove_all(clients::config_backups_dir());
        fs::remove_all(cc_switch);
        lay_out_cc_switch();
        // Declared inside the loop so that it lives through the clean-up and the checks, and is
        // destroyed before the next case lays its files out again.
        std::unique_ptr<varnel::testing::HoldingChild> running;
        if (c.held) {
            const fs::path held = database();
            running = std::make_unique<varnel::testing::HoldingChild>("cc-switch", [held] {
                // The descriptor is deliberately not closed: the database has to stay open in the
                // holding process while the clean-up runs. A failed open throws, so the case
                // cannot go on with nothing held.
                if (::open(held.c_str(), O_RDWR) < 0) throw std::runtime_error("cannot open");
            });
        } else {
            fs::remove(cc_switch / "settings.json");
            // A named pipe exists under the right name but is no regular file, and a plain
            // blocking open for reading would wait for a writer.
            ASSERT_EQ(::mkfifo((cc_switch / "settings.json").c_str(), 0600), 0);
        }
        const json report = answer("purify_environment", {{"ids", json::array()}});
        EXPECT_EQ(report["backupId"], "") << report.dump();
        // Without this check an empty list of outcomes would pass the loop below without testing
        // anything.
        EXPECT_FALSE(report["outcomes"].empty()) << report.dump();
        for (const json& outcome : report["outcomes"]) EXPECT_EQ(outcome["success"], false) << outcome.dump();
        EXPECT_TRUE(backup_ids().empty());
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
        std::error_code error;
        // When the folder does not exist, is_empty sets the error and returns false, so the second
        // operand accepts that as well: either no folder or an empty one will do.
        EXPECT_TRUE(fs::is_empty(clients::config_backups_dir(), error) || error)
            << "no backup folder is left";
    }
}

}  // namespace
}  // namespace varnel::purify
