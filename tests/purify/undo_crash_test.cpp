// The undo of a clean-up killed at each of its stages, then Codex and CC Switch at work on the same
// files, then the next start with CC Switch's database free or held: the undo is finished file by
// file with only its own change, what the others wrote stays, a held database is named as waiting
// only when the record shows its rows still to be put back (and the pointer to its provider waits
// with it, named by name), and the undo of the undo takes back only what the undo put there. A start
// killed as it clears the intent still leaves its report. An undo that fails half-way puts back only
// its own change, never the database whole.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "clients/backups.hpp"
#include "clients/write_recovery.hpp"
#include "purify/purify_execution.hpp"
#include "purify_fixture.hpp"
#include "support/holding_child.hpp"
#include "support/killed_at_step.hpp"
#include "support/real_codex_config.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;
using varnel::testing::HoldingChild;
using varnel::testing::holds_docs_server;

// The clean-up undone: CC Switch's provider p1 (its rows and the pointer to it) and Codex's
// provider "foreign".
const std::vector<std::string> cleaned = {"cc-switch:provider:p1", "codex:provider:foreign"};

class UndoCrash : public TakenOverHomeCommands {
public:
    void lay_out_afresh() {
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove(clients::write_intent_path(), none);
        fs::remove_all(cc_switch, none);
        lay_out_everything();
        // Codex itself loads the file when it adds its server.
        ::varnel::testing::name_every_provider(codex_config);
    }

    std::string clean_up() {
        base::Result<PurifyReport> report = purify_selected_findings(endpoints, cleaned);
        EXPECT_TRUE(report.ok()) << report.error().message;
        return report ? report->backup_id : std::string();
    }

    // Runs the undo in a child the observer may kill; whether it was killed.
    bool undo_in_child(const std::string& id, const std::function<bool(std::string_view)>& kill_at) {
        return ::varnel::testing::killed_where(
            kill_at,
            [&](const clients::WriteStepObserver& observer) {
                return clients::restore_config_backup(id, std::nullopt, app::backup_owners(), observer).ok();
            },
            "the undo");
    }

    // Codex adds an MCP server, the real CLI writing config.toml its own way.
    void codex_adds_server() const {
        EXPECT_TRUE(
            ::varnel::testing::run_codex_cli(codex_config.parent_path(), ::varnel::testing::add_docs_server));
    }

    // What Codex and CC Switch do after the kill: a new MCP server, a new Claude Desktop provider
    // p9 and a setting of CC Switch's own in settings.json.
    void other_programs_write() {
        codex_adds_server();
        cc_switch_runs("insert into providers values ('p9', 'Nine', 'claude-desktop')");
        json settings = json::parse(read_text(cc_switch / "settings.json"));
        settings["language"] = "en";
        write_text(cc_switch / "settings.json", settings.dump());
    }

    // CC Switch running: its database open in write-ahead-log mode.
    std::unique_ptr<HoldingChild> cc_switch_holds() const {
        const std::string path = database().string();
        auto connection = std::make_shared<std::unique_ptr<SQLite::Database>>();
        return std::make_unique<HoldingChild>("cc-switch", [path, connection] {
            *connection = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
            (*connection)->exec("PRAGMA journal_mode=WAL");
            (*connection)->execAndGet("select count(*) from providers");
        });
    }

    bool has_provider(const std::string& id) const {
        const std::vector<std::string> ids = provider_rows();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    bool config_has(const std::string& text) const {
        return read_text(codex_config).find(text) != std::string::npos;
    }

    json settings() const { return json::parse(read_text(cc_switch / "settings.json")); }

    std::vector<std::string> listed_safety_backups() {
        std::vector<std::string> ids;
        for (const json& entry : answer("list_config_backups", json::object())) {
            const std::string id = entry["id"];
            if (id.ends_with("-restore-safety")) ids.push_back(id);
        }
        return ids;
    }

    // What a kill left staged inside a backup: a whole copy of CC Switch's database (and its keys).
    std::vector<std::string> staged_copies_left() const {
        std::vector<std::string> found;
        std::error_code none;
        for (const auto& folder : fs::directory_iterator(clients::config_backups_dir(), none)) {
            for (const auto& entry : fs::directory_iterator(folder.path(), none))
                if (entry.path().filename().string().find(".purify-undo-tmp") != std::string::npos)
                    found.push_back(entry.path().filename().string());
        }
        return found;
    }

    // Whether a pending record is left in any backup.
    bool any_record_pending() const {
        std::error_code none;
        for (const auto& folder : fs::directory_iterator(clients::config_backups_dir(), none)) {
            const fs::path manifest = folder.path() / "manifest.json";
            if (fs::exists(manifest) && json::parse(read_text(manifest)).contains("recordPending"))
                return true;
        }
        return false;
    }
};

// Where the undo is killed: a step of its own, or the first "file restored" once the live files
// show the state the stage names.
struct Stage {
    const char* name;
    std::function<bool(UndoCrash&, std::string_view, int&)> kill_here;
    bool undo_began;  // the intent was recorded: the start finishes the undo
    bool rows_committed;
};

std::vector<Stage> stages() {
    return {
        {"after its safety backup",
         [](UndoCrash&, std::string_view step, int&) { return step == "backup complete"; }, false, false},
        {"after its intent",
         [](UndoCrash&, std::string_view step, int&) { return step == "intent recorded"; }, true, false},
        {"after config.toml is written",
         [](UndoCrash& t, std::string_view step, int&) {
             return step == "file restored" && t.config_has("[model_providers.foreign]") &&
                    !t.has_provider("p1");
         },
         true, false},
        {"after the database's rows are logged, before they commit",
         [](UndoCrash&, std::string_view step, int& logged) {
             return step == "record ahead" && ++logged == 2;
         },
         true, false},
        {"after the database commits",
         [](UndoCrash& t, std::string_view step, int&) {
             return step == "file restored" && t.has_provider("p1");
         },
         true, true},
    };
}

TEST_F(UndoCrash, AKilledUndoIsFinishedWithOnlyItsOwnChangeAndAHeldDatabaseWaits) {
    for (const Stage& stage : stages()) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(stage.name) + (held ? ", CC Switch holding its database" : ""));
            lay_out_afresh();
            const std::string clean_up_id = clean_up();
            ASSERT_FALSE(clean_up_id.empty());
            ASSERT_FALSE(has_provider("p1"));
            int logged = 0;
            ASSERT_TRUE(undo_in_child(
                clean_up_id, [&](std::string_view step) { return stage.kill_here(*this, step, logged); }));
            other_programs_write();
            std::unique_ptr<HoldingChild> holder = held ? cc_switch_holds() : nullptr;
            app::recover_client_files();
            const std::optional<json> report = clients::take_write_recovery_report();
            holder.reset();

            EXPECT_FALSE(any_record_pending());
            EXPECT_EQ(staged_copies_left(), std::vector<std::string>{});
            // What Codex and CC Switch wrote stays, whatever the start did.
            EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
            EXPECT_TRUE(has_provider("p9"));
            EXPECT_EQ(settings().value("language", ""), "en");
            ASSERT_EQ(report.has_value(), stage.undo_began);
            if (!stage.undo_began) {
                // Never begun: nothing of it written, and no undo of it offered.
                EXPECT_FALSE(config_has("[model_providers.foreign]"));
                EXPECT_FALSE(has_provider("p1"));
                EXPECT_EQ(listed_safety_backups(), std::vector<std::string>{});
                continue;
            }
            EXPECT_EQ((*report)["outcome"], "finished") << report->dump();
            // config.toml gets the undo's change (once), next to Codex's.
            const std::string config = read_text(codex_config);
            EXPECT_NE(config.find("[model_providers.foreign]"), std::string::npos) << config;
            EXPECT_EQ(config.find("[model_providers.foreign]"), config.rfind("[model_providers.foreign]"));
            // A held database waits only while the record shows its rows still to be put back.
            const bool database_waits = held && !stage.rows_committed;
            EXPECT_EQ(has_provider("p1"), !database_waits);
            const json failed = (*report)["failed"];
            EXPECT_EQ(failed == json::array({database().string()}), database_waits) << report->dump();
            const json warnings = report->value("warnings", json::array());
            const json& files = report->at("files");
            bool named_waiting = false;
            for (const json& warning : warnings) {
                const std::string text = warning;
                if (text.find(util::shown_path(database())) != std::string::npos &&
                    text.find("撤销对它的改动尚未放回") != std::string::npos)
                    named_waiting = true;
                // A file listed as put back is never also named as not put back.
                for (const json& file : files)
                    EXPECT_EQ(text.find(util::shown_path(fs::path(file.get<std::string>()))),
                              std::string::npos)
                        << report->dump();
                // The database is in this undo, and a provider is named as the user knows it.
                EXPECT_EQ(text.find("不在这次撤销之内"), std::string::npos) << text;
                EXPECT_EQ(text.find("「p1」"), std::string::npos) << text;
            }
            EXPECT_EQ(named_waiting, database_waits) << report->dump();
            if (database_waits) {
                // The pointer waits with its provider, and says so.
                const std::string pointer_waits =
                    util::shown_path(cc_switch / "settings.json") +
                    " 的 currentProviderClaudeDesktop 尚未放回：它指向的服务商「Relay "
                    "One」要随数据库一起放回";
                EXPECT_NE(std::find(warnings.begin(), warnings.end(), pointer_waits), warnings.end())
                    << report->dump();
                EXPECT_FALSE(settings().contains("currentProviderClaudeDesktop")) << settings().dump();
            } else {
                EXPECT_EQ(warnings, json::array()) << report->dump();
                EXPECT_EQ(settings().value("currentProviderClaudeDesktop", ""), "p1");
                EXPECT_NE(
                    std::find((*report)["files"].begin(), (*report)["files"].end(), database().string()),
                    (*report)["files"].end())
                    << report->dump();
            }

            // The clean-up's undo, offered still, puts back what waited and writes nothing twice.
            const json again = undo(clean_up_id);
            EXPECT_TRUE(has_provider("p1"));
            EXPECT_EQ(std::count(again["files"].begin(), again["files"].end(), codex_config.string()), 0)
                << again.dump();
            EXPECT_EQ(read_text(codex_config), config);
            if (!database_waits) {
                EXPECT_EQ(again["files"], json::array()) << again.dump();
            }

            // The undo of each undo takes back only what that undo wrote, in all of its runs.
            const std::vector<std::string> offered = listed_safety_backups();
            ASSERT_FALSE(offered.empty());
            for (const std::string& id : offered) {
                const json restored = undo(id);
                ASSERT_TRUE(restored["files"].is_array()) << restored.dump();
            }
            EXPECT_FALSE(config_has("[model_providers.foreign]")) << read_text(codex_config);
            EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
            EXPECT_FALSE(has_provider("p1"));
            EXPECT_TRUE(has_provider("p9"));
            EXPECT_EQ(settings().value("language", ""), "en");
            EXPECT_FALSE(settings().contains("currentProviderClaudeDesktop")) << settings().dump();
        }
    }
}

// The start that finishes a killed undo is itself killed right after it cleared the undo's intent,
// with CC Switch holding its database: the next start has no intent left to recover, and the page
// still learns what the killed start did and what waits, from the report it kept before.
TEST_F(UndoCrash, AStartKilledAsItClearsTheIntentStillTellsWhatItDid) {
    lay_out_afresh();
    const std::string clean_up_id = clean_up();
    ASSERT_FALSE(clean_up_id.empty());
    ASSERT_TRUE(undo_in_child(clean_up_id, [&](std::string_view step) {
        return step == "file restored" && config_has("[model_providers.foreign]");
    }));
    other_programs_write();
    std::unique_ptr<HoldingChild> holder = cc_switch_holds();
    ASSERT_TRUE(::varnel::testing::killed_where(
        [](std::string_view step) { return step == "intent cleared"; },
        [](const clients::WriteStepObserver& observer) {
            return clients::recover_interrupted_client_write(app::backup_owners(), observer).has_value();
        },
        "the start"));
    holder.reset();
    ASSERT_FALSE(fs::exists(clients::write_intent_path()));

    app::recover_client_files();
    const json detected = answer("detect_clients", {{"onClient", 1}});
    ASSERT_TRUE(detected.contains("recovery")) << detected.dump();
    const json& recovery = detected["recovery"];
    EXPECT_EQ(recovery["operation"], "restore");
    EXPECT_EQ(recovery["outcome"], "finished") << recovery.dump();
    EXPECT_EQ(recovery["failed"], json::array({util::shown_path(database())})) << recovery.dump();
    const json warnings = recovery.value("warnings", json::array());
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const json& warning) {
        return warning.get<std::string>().find("撤销对它的改动尚未放回") != std::string::npos;
    })) << recovery.dump();
    EXPECT_FALSE(has_provider("p1"));
    // Told once.
    EXPECT_FALSE(answer("detect_clients", {{"onClient", 1}}).contains("recovery"));
}

// The undo is killed after config.toml, and its source backup is gone by the next start: nothing can
// finish it, and nothing is rolled back whole either. What it wrote stays, named as not finished,
// and its safety backup offers the undo of just that.
TEST_F(UndoCrash, AKilledUndoWhoseBackupIsGoneIsLeftWithItsOwnUndo) {
    lay_out_afresh();
    const std::string clean_up_id = clean_up();
    ASSERT_FALSE(clean_up_id.empty());
    ASSERT_TRUE(undo_in_child(clean_up_id, [&](std::string_view step) {
        return step == "file restored" && config_has("[model_providers.foreign]");
    }));
    fs::remove_all(clients::config_backups_dir() / clean_up_id);
    other_programs_write();
    app::recover_client_files();
    const std::optional<json> report = clients::take_write_recovery_report();

    ASSERT_TRUE(report.has_value());
    EXPECT_EQ((*report)["outcome"], "incomplete") << report->dump();
    EXPECT_EQ((*report)["files"], json::array()) << report->dump();
    EXPECT_TRUE(config_has("[model_providers.foreign]")) << read_text(codex_config);
    EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
    EXPECT_TRUE(has_provider("p9"));
    EXPECT_FALSE(any_record_pending());

    const std::vector<std::string> offered = listed_safety_backups();
    ASSERT_EQ(offered.size(), 1u);
    const json restored = undo(offered.front());
    EXPECT_EQ(restored["files"], json::array({codex_config.string()})) << restored.dump();
    EXPECT_FALSE(config_has("[model_providers.foreign]")) << read_text(codex_config);
    EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
    EXPECT_TRUE(has_provider("p9"));
}

// An undo that fails after its database part (its copy of settings.json gone under it) while CC Switch
// added a provider: the rollback takes out only the rows the undo put back and the undo's own change
// to config.toml, and keeps no undo of an undo that is no more.
TEST_F(UndoCrash, AFailedUndoPutsBackOnlyItsOwnChange) {
    lay_out_afresh();
    const std::string clean_up_id = clean_up();
    ASSERT_FALSE(clean_up_id.empty());
    base::Result<clients::BackupManifest> backup = clients::load_config_backup(clean_up_id);
    ASSERT_TRUE(backup.ok());
    const auto settings_copy =
        std::find_if(backup->files.begin(), backup->files.end(), [&](const clients::BackupFile& file) {
            return file.target == (cc_switch / "settings.json").string();
        });
    ASSERT_NE(settings_copy, backup->files.end());
    const fs::path copy = clients::config_backups_dir() / clean_up_id / settings_copy->backup_name;

    bool injected = false;
    const clients::WriteStepObserver during = [&](std::string_view step) {
        if (injected || step != "file restored" || !has_provider("p1")) return;
        injected = true;
        cc_switch_runs("insert into providers values ('p9', 'Nine', 'claude-desktop')");
        codex_adds_server();
        fs::remove(copy);
    };
    base::Result<clients::RestoreOutcome> restored =
        clients::restore_config_backup(clean_up_id, std::nullopt, app::backup_owners(), during);
    ASSERT_TRUE(injected);
    ASSERT_FALSE(restored.ok());
    EXPECT_TRUE(restored.error().message.ends_with("已撤销本批写入")) << restored.error().message;
    EXPECT_TRUE(has_provider("p9"));
    EXPECT_FALSE(has_provider("p1"));
    EXPECT_FALSE(config_has("[model_providers.foreign]")) << read_text(codex_config);
    EXPECT_TRUE(holds_docs_server(codex_config)) << read_text(codex_config);
    EXPECT_EQ(listed_safety_backups(), std::vector<std::string>{});
    EXPECT_FALSE(any_record_pending());
}

}  // namespace
}  // namespace varnel::purify
