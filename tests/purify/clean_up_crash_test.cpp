// A clean-up killed at each of its steps, then other programs at work on the same files, then the
// next start, then every undo the list offers: nothing another program wrote is lost, nothing is
// left beside CC Switch's database, and an answer names only files the clean-up had changed.

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "clients/backups.hpp"
#include "purify/purify_execution.hpp"
#include "purify_fixture.hpp"
#include "support/killed_at_step.hpp"
#include "support/real_codex_config.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::unsettled_backups;
using testing::write_text;
using varnel::testing::holds_docs_server;

// What CC Switch writes after a kill, and what its providers are after every undo.
struct AfterKill {
    const char* name;
    const char* statements;  // run on its database
    json settings;           // members it sets in settings.json
    std::vector<std::string> providers;
    std::vector<std::string> current;  // Claude Desktop's providers marked current
    std::string pointer;               // settings.json's current provider
};

const AfterKill after_kill_writes[] = {
    {"a provider deleted, one added",
     "delete from providers where id = 'p2';"
     "insert into providers (id, name, app_type) values ('p9', 'Nine', 'claude-desktop')",
     json::object(),
     {"c1", "p1", "p9"},
     {"p1"},
     "p1"},
    {"a switch to Relay Two",
     "update providers set is_current = (id = 'p2') where app_type = 'claude-desktop'",
     json{{"currentProviderClaudeDesktop", "p2"}},
     {"c1", "p1", "p2"},
     {"p2"},
     "p2"},
    {"a member added to settings.json, a setting changed",
     "update settings set value = 'y' where key = 'other'",
     json{{"language", "en"}},
     {"c1", "p1", "p2"},
     {"p1"},
     "p1"},
};

class CleanUpCrash : public TakenOverHomeCommands {
public:
    // Runs the clean-up of `ids` in a child killed at its `kill_at`-th step (0: never); whether it
    // was killed.
    bool clean_up_in_child(const std::vector<std::string>& ids, int kill_at) {
        return ::varnel::testing::killed_at_step(
            kill_at,
            [&](const clients::WriteStepObserver& observer) {
                return purify_selected_findings(endpoints, ids, observer).ok();
            },
            "the clean-up");
    }

    // Codex adds an MCP server, the real CLI writing config.toml its own way.
    void codex_adds_server() const {
        EXPECT_TRUE(
            ::varnel::testing::run_codex_cli(codex_config.parent_path(), ::varnel::testing::add_docs_server));
    }

    // The server Codex added is there, and the foreign provider (or its put-back) beside it.
    void expect_server_and_provider() const {
        const std::string config = read_text(codex_config);
        EXPECT_TRUE(holds_docs_server(codex_config)) << config;
        EXPECT_NE(config.find("[model_providers.foreign]"), std::string::npos) << config;
    }

    // CC Switch marks its current provider of each app in the providers table as well.
    void lay_out_afresh() {
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove_all(cc_switch, none);
        lay_out_everything();
        // Codex itself loads the file when it adds its server.
        ::varnel::testing::name_every_provider(codex_config);
        cc_switch_runs(
            "alter table providers add column is_current integer not null default 0;"
            "update providers set is_current = 1 where id in ('p1', 'c1')");
    }

    // What Codex and CC Switch do after the kill: Codex adds an MCP server, and CC Switch runs the
    // statements and sets the members of its settings.json.
    void other_programs_write(const AfterKill& writes) {
        codex_adds_server();
        cc_switch_runs(writes.statements);
        if (writes.settings.empty()) return;
        const fs::path settings = cc_switch / "settings.json";
        json members = json::parse(read_text(settings));
        members.update(writes.settings);
        write_text(settings, members.dump(2));
    }

    // What CC Switch wrote after the kill is there after every undo.
    void expect_kept(const AfterKill& writes) {
        EXPECT_EQ(provider_rows(), writes.providers);
        EXPECT_EQ(rows("select id from providers where app_type = 'claude-desktop' and is_current = 1"),
                  writes.current);
        const json settings = json::parse(read_text(cc_switch / "settings.json"));
        EXPECT_EQ(settings.value("currentProviderClaudeDesktop", ""), writes.pointer) << settings.dump();
        for (const auto& [member, value] : writes.settings.items()) {
            if (member == "currentProviderClaudeDesktop") continue;
            EXPECT_EQ(settings.value(member, json()), value) << settings.dump();
        }
    }

    std::vector<std::string> listed_backups() {
        std::vector<std::string> ids;
        for (const json& entry : answer("list_config_backups", json::object())) ids.push_back(entry["id"]);
        return ids;
    }

    // Every name in CC Switch's folder other than its three files.
    std::vector<std::string> beside_database() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cc_switch)) {
            const std::string name = entry.path().filename().string();
            if (name != "cc-switch.db" && name != "settings.json" && name != "live-state.json")
                names.push_back(name);
        }
        return names;
    }
};

TEST_F(CleanUpCrash, AKilledCleanUpLeavesOnlyUndosThatKeepWhatOtherProgramsWrote) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool changes_config;
        std::size_t writes;  // how many of the after-kill writes, from the first: CC Switch's files
                             // are cleaned the same with a Codex provider or without
    };
    const Case cases[] = {
        {"one CC Switch provider", {"cc-switch:provider:p1"}, false, std::size(after_kill_writes)},
        {"a provider and a Codex provider", {"cc-switch:provider:p1", "codex:provider:foreign"}, true, 1},
    };
    for (const Case& c : cases) {
        for (const AfterKill& writes : std::span(after_kill_writes).first(c.writes)) {
            int killed_trials = 0;
            for (int step = 1;; ++step) {
                ASSERT_LT(step, 30);
                SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(step) + ", then " +
                             writes.name);
                lay_out_afresh();
                const bool killed = clean_up_in_child(c.ids, step);
                if (killed) ++killed_trials;
                other_programs_write(writes);
                app::recover_client_files();

                EXPECT_EQ(unsettled_backups(), std::vector<std::string>{});
                for (const std::string& id : listed_backups()) {
                    const json restored = undo(id);
                    ASSERT_TRUE(restored["files"].is_array()) << restored.dump();
                    if (c.changes_config) continue;
                    for (const json& file : restored["files"])
                        EXPECT_NE(file, codex_config.string()) << restored.dump();
                }
                // The clean-up is undone, or never happened; what Codex and CC Switch did stays.
                expect_server_and_provider();
                expect_kept(writes);
                EXPECT_EQ(rows("select provider_id from provider_endpoints order by provider_id"),
                          (std::vector<std::string>{"c1", "p1", "p2"}));
                EXPECT_EQ(beside_database(), std::vector<std::string>{});
                if (!killed) break;
            }
            EXPECT_GE(killed_trials, c.changes_config ? 6 : 4) << c.name;
        }
    }
}

// An undo killed at each of its steps, then other programs at work, then the next start, then the
// undo of every undo the list offers: what Codex and CC Switch wrote stays, and no undo is offered
// whose record is not complete.
TEST_F(CleanUpCrash, AKilledUndoLeavesOnlyUndosThatKeepWhatOtherProgramsWrote) {
    const std::vector<std::string> ids = {"cc-switch:provider:p1", "codex:provider:foreign"};
    int killed_trials = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 40);
        SCOPED_TRACE("undo killed at step " + std::to_string(step));
        lay_out_afresh();
        ASSERT_FALSE(clean_up_in_child(ids, 0));
        const std::vector<std::string> clean_ups = listed_backups();
        ASSERT_EQ(clean_ups.size(), 1u);
        const bool killed = ::varnel::testing::killed_at_step(
            step,
            [&](const clients::WriteStepObserver& observer) {
                return clients::restore_config_backup(clean_ups.front(), std::nullopt, app::backup_owners(),
                                                      observer)
                    .ok();
            },
            "the undo");
        if (killed) ++killed_trials;
        other_programs_write(after_kill_writes[0]);
        app::recover_client_files();

        EXPECT_EQ(unsettled_backups(), std::vector<std::string>{});
        for (const std::string& id : listed_backups()) {
            if (!id.ends_with("-restore-safety")) continue;
            const json restored = undo(id);
            ASSERT_TRUE(restored["files"].is_array()) << restored.dump();
        }
        EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
        const std::vector<std::string> providers = provider_rows();
        EXPECT_NE(std::find(providers.begin(), providers.end(), "p9"), providers.end());
        EXPECT_EQ(std::find(providers.begin(), providers.end(), "p2"), providers.end());
        EXPECT_EQ(beside_database(), std::vector<std::string>{});
        if (!killed) break;
    }
    EXPECT_GE(killed_trials, 5);
}

// A clean-up killed inside its transaction, with nothing written by CC Switch afterwards (its next
// write would remove what SQLite leaves): the next start leaves nothing beside the database.
TEST_F(CleanUpCrash, AKilledCleanUpLeavesNothingBesideTheDatabaseAfterTheNextStart) {
    int killed_trials = 0;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 30);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        lay_out_afresh();
        const bool killed = clean_up_in_child({"cc-switch:provider:p1"}, step);
        if (killed) ++killed_trials;
        app::recover_client_files();
        EXPECT_EQ(beside_database(), std::vector<std::string>{});
        EXPECT_EQ(rows("pragma integrity_check"), std::vector<std::string>{"ok"});
        if (!killed) break;
    }
    EXPECT_GE(killed_trials, 4);
}

// A kill while a backup's manifest is rewritten leaves its temporary file in the backup's folder.
TEST_F(CleanUpCrash, AManifestsTemporaryFileLeftInABackupIsRemovedAtTheNextStart) {
    lay_out_afresh();
    ASSERT_FALSE(clean_up_in_child({"codex:provider:foreign"}, 0));
    const std::vector<std::string> listed = listed_backups();
    ASSERT_EQ(listed.size(), 1u);
    const fs::path folder = clients::config_backups_dir() / listed.front();
    const fs::path left = folder / ".manifest.json.tmp-0123456789ab";
    const fs::path users = folder / "notes.txt";
    write_text(left, "{");
    write_text(users, "not ours to remove");

    app::recover_client_files();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(users));
    EXPECT_EQ(listed_backups(), listed);
}

// Codex writes config.toml while the clean-up runs (at one of its steps): the record holds only
// the clean-up's own change, so the undo keeps the MCP server and names config.toml only when the
// clean-up changed it.
TEST_F(CleanUpCrash, AWriteMadeDuringTheCleanUpIsNotRecordedAsItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        const char* written_at;
        bool changes_config;
    };
    const Case cases[] = {
        {"config.toml not cleaned, written after the backup",
         {"cc-switch:provider:p1"},
         "backup made",
         false},
        {"config.toml not cleaned, written mid-way", {"cc-switch:provider:p1"}, "record ahead", false},
        {"config.toml cleaned after Codex wrote it",
         {"cc-switch:provider:p1", "codex:provider:foreign"},
         "category cleaned",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out_afresh();
        bool written = false;
        const clients::WriteStepObserver codex_writes = [&](std::string_view step) {
            if (written || step != c.written_at) return;
            written = true;
            codex_adds_server();
        };
        base::Result<PurifyReport> report = purify_selected_findings(endpoints, c.ids, codex_writes);
        ASSERT_TRUE(report.ok()) << report.error().message;
        ASSERT_TRUE(written);
        ASSERT_FALSE(report->backup_id.empty());
        EXPECT_EQ(listed_backups(), std::vector<std::string>{report->backup_id});

        const json restored = undo(report->backup_id);
        const bool names_config = std::find(restored["files"].begin(), restored["files"].end(),
                                            codex_config.string()) != restored["files"].end();
        EXPECT_EQ(names_config, c.changes_config) << restored.dump();
        expect_server_and_provider();
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    }
}

}  // namespace
}  // namespace varnel::purify
