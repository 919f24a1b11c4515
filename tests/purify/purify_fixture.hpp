/*
 * Builds a taken-over HOME on disk for the purify tests and reads it back afterwards. Constructing
 * TakenOverHome only fixes the paths; a test then calls the lay_out functions it needs, so one
 * that calls none sees a machine with nothing to find. The code under test is handed endpoints,
 * while the row readers open the database afresh on each call and so see what was last committed.
 * TakenOverHomeCommands adds a registry and a state, so that the same HOME can be driven by
 * command name and JSON arguments.
 */
#pragma once

// A temporary HOME laid out as a machine whose clients other tools have taken over: Claude
// Desktop's configuration library with foreign entries, Codex's config.toml with foreign
// providers, and CC Switch's folder with its database and settings files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/clients_commands.hpp"
#include "app/commands_dispatch.hpp"
#include "app/events.hpp"
#include "app/purify_commands.hpp"
#include "clients/backups.hpp"
#include "clients/claude_paths.hpp"
#include "relay/endpoints.hpp"
#include "support/loopback_state.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::purify::testing {

namespace fs = std::filesystem;

using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// Every backup whose manifest is still marked pending, or whose rewrite left its temporary file.
inline std::vector<std::string> unsettled_backups() {
    std::vector<std::string> found;
    std::error_code none;
    // The error code makes a missing backups folder read as an empty one, so a test that backed
    // nothing up gets no names instead of an exception. The inner loop has no such code and throws
    // on an entry that is not a folder.
    for (const auto& folder : fs::directory_iterator(clients::config_backups_dir(), none)) {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".manifest.json.tmp-")) found.push_back(name);
            // The presence of recordPending counts, whatever its value.
            if (name == "manifest.json" &&
                nlohmann::json::parse(read_text(entry.path())).contains("recordPending"))
                found.push_back(folder.path().filename().string() + " pending");
        }
    }
    return found;
}

inline relay::Endpoints test_endpoints() {
    relay::Endpoints endpoints;
    endpoints.gateway_base = "https://api.relay.test/v1";
    endpoints.claude_base = "https://api.relay.test";
    // Two hosts, so that an address can be owned by exact name or as a subdomain, as eu.relay.test
    // is below relay.test.
    endpoints.hosts = {"api.relay.test", "relay.test"};
    return endpoints;
}

class TakenOverHome : public ::testing::Test {
public:
    TakenOverHome() {
        // A CODEX_HOME inherited from the shell would lead Codex's configuration away from the
        // .codex folder assumed below.
        unsetenv("CODEX_HOME");
        library = home.config_home() / "Claude-3p" / "configLibrary";
        codex_config = home.root() / ".codex" / "config.toml";
        cc_switch = home.root() / ".cc-switch";
    }

    std::string own_id() const { return std::string(clients::managed_profile_id); }

    fs::path database() const { return cc_switch / "cc-switch.db"; }

    // CC Switch at work: statements run on its database as it would run them.
    void cc_switch_runs(const std::string& sql) const {
        // Without OPEN_CREATE this throws when lay_out_cc_switch has not run, rather than making
        // an empty database.
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    void lay_out_library() {
        // Each registration has its own outcome in a scan: the own id is left alone, aaa is
        // applied and ranks high, bbb is not applied and ranks medium, and ../../escape is an id
        // that cannot serve as a file name.
        write_text(
            library / "_meta.json",
            R"({"appliedId":"aaa","entries":[{"id":")" + own_id() +
                R"(","name":"VarnelAI"},{"id":"aaa","name":"Takeover"},{"id":"bbb","name":"CC Switch"},)"
                R"({"id":"../../escape","name":"Sneaky"}]})");
        write_text(library / (own_id() + ".json"), R"({"own":true})");
        write_text(library / "aaa.json", R"({"takeover":"aaa"})");
        write_text(library / "bbb.json", R"({"takeover":"bbb"})");
        write_text(library / "leftover.json", R"({"left":"over"})");
        // Unregistered like leftover.json, yet expected to give no finding; its name starts with
        // an underscore as that of _meta.json does.
        write_text(library / "_private.json", R"({})");
        // Where the id "../../escape" would lead if it were used as a file name.
        write_text(library / ".." / ".." / "escape.json", "must stay");
    }

    void lay_out_codex() {
        // A scan reports four of these: foreign, high as the current model_provider, then spoof,
        // tls-loopback and lookalike. The others must stay: morvale and regional lie on the
        // relay's hosts, bridge is plain http on loopback, official is OpenAI's address and no-url
        // has none to judge. The host of lookalike ends in relay.test, but with no dot before it,
        // so it is no subdomain.
        write_text(codex_config,
                   "model_provider = \"foreign\"\n"
                   "[model_providers.morvale]\nbase_url = \"https://api.relay.test/v1\"\n"
                   "[model_providers.foreign]\nbase_url = \"https://takeover.example.com/v1\"\n"
                   "[model_providers.spoof]\nbase_url = \"http://127.0.0.1.example.net/v1\"\n"
                   "[model_providers.tls-loopback]\nbase_url = \"https://127.0.0.1:8443/v1\"\n"
                   "[model_providers.bridge]\nbase_url = \"http://127.0.0.1:8123/r/abc/v1\"\n"
                   "[model_providers.official]\nbase_url = \"https://api.openai.com/v1\"\n"
                   "[model_providers.regional]\nbase_url = \"https://eu.relay.test/v1\"\n"
                   "[model_providers.lookalike]\nbase_url = \"https://notrelay.test/v1\"\n"
                   "[model_providers.no-url]\nname = \"keeps\"\n");
    }

    void lay_out_cc_switch() {
        // SQLite creates a missing database file but not its folder, so this comes before the
        // open.
        fs::create_directories(cc_switch);
        SQLite::Database db((cc_switch / "cc-switch.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("create table providers (id text, name text, app_type text)");
        // No foreign key ties these tables to providers: deleting p1 there leaves its endpoint and
        // health rows behind unless they are deleted too.
        db.exec("create table provider_endpoints (provider_id text, app_type text)");
        db.exec("create table provider_health (provider_id text, app_type text, healthy integer)");
        db.exec("create table settings (key text, value text)");
        // c1 belongs to claude, not claude-desktop, and must outlive a purify, after which
        // provider_rows gives just c1.
        db.exec(
            "insert into providers values ('p1', 'Relay One', 'claude-desktop'), ('p2', 'Relay Two', "
            "'claude-desktop'), ('c1', 'Code', 'claude')");
        db.exec(
            "insert into provider_endpoints values ('p1', 'claude-desktop'), ('p2', 'claude-desktop'), "
            "('c1', 'claude')");
        db.exec(
            "insert into provider_health values ('p1', 'claude-desktop', 1), ('p2', 'claude-desktop', 0), "
            "('c1', 'claude', 1)");
        db.exec(
            "insert into settings values ('claude_desktop_gateway_token', 't'), "
            "('currentProviderClaudeDesktop', "
            "'p1'), ('other', 'x')");
        lay_out_cc_switch_settings_files();
    }

    // CC Switch's settings and live state, pointing at and showing the Claude Desktop provider p1.
    void lay_out_cc_switch_settings_files() const {
        // Both files hold claude beside claude-desktop, so a test can tell whether an edit took
        // out one and kept the other.
        write_text(
            cc_switch / "settings.json",
            R"({"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,"claude-desktop":true}})");
        write_text(cc_switch / "live-state.json", R"({"apps":{"claude":{},"claude-desktop":{"on":true}}})");
    }

    void lay_out_everything() {
        lay_out_library();
        lay_out_codex();
        lay_out_cc_switch();
    }

    std::vector<std::string> provider_rows() const {
        SQLite::Database db((cc_switch / "cc-switch.db").string(), SQLite::OPEN_READONLY);
        // SQLite promises no row order without the order by, and the tests compare whole vectors.
        SQLite::Statement query(db, "select id from providers order by id");
        std::vector<std::string> ids;
        while (query.executeStep()) ids.push_back(query.getColumn(0).getString());
        return ids;
    }

    // Every row the query gives, its columns joined by "|", in the query's order.
    std::vector<std::string> rows(const char* sql) const {
        SQLite::Database db((cc_switch / "cc-switch.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement query(db, sql);
        std::vector<std::string> found;
        // The provider_health row of p2, for example, becomes "p2|claude-desktop|0", its integer
        // read as text.
        while (query.executeStep()) {
            std::string row;
            for (int column = 0; column < query.getColumnCount(); ++column)
                row += (column == 0 ? "" : "|") + query.getColumn(column).getString();
            found.push_back(row);
        }
        return found;
    }

    int settings_rows() const {
        SQLite::Database db((cc_switch / "cc-switch.db").string(), SQLite::OPEN_READONLY);
        return db.execAndGet("select count(*) from settings").getInt();
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    varnel::testing::TempHome home;
    fs::path library;
    fs::path codex_config;
    fs::path cc_switch;
    relay::Endpoints endpoints = test_endpoints();
};

// The purify and client commands run as the page runs them, on a state whose relay is on loopback.
class TakenOverHomeCommands : public TakenOverHome {
public:
    TakenOverHomeCommands() {
        state = varnel::testing::loopback_state(endpoints);
        app::register_purify_commands(registry, {});
        app::register_client_commands(registry, {});
    }

    app::Reply call(const char* name, nlohmann::json args) {
        // The name must be a registered one, since the result of find is dereferenced at once.
        // Calls share one state, so what a command leaves there is seen by the next.
        app::Invocation invocation(app::CommandArgs(name, std::move(args)), state,
                                   std::make_shared<app::NullEventSink>());
        return app::run_command_body(registry.find(name)->body, invocation);
    }

    // The answer of a command expected to succeed.
    nlohmann::json answer(const char* name, nlohmann::json args) {
        const app::Reply reply = call(name, std::move(args));
        // ASSERT_TRUE needs a function returning void; with EXPECT_TRUE a failed command marks the
        // test failed and its value is still returned.
        EXPECT_TRUE(reply.resolved()) << name << ": " << reply.value().dump();
        return nlohmann::json::parse(reply.value().dump());
    }

    // The restore of a backup through the backups page's command: a clean-up's undo.
    nlohmann::json undo(const std::string& backup_id) {
        return answer("restore_config_backup", {{"id", backup_id}});
    }

    std::shared_ptr<app::AppState> state;
    app::CommandRegistry registry;
};

}  // namespace varnel::purify::testing
