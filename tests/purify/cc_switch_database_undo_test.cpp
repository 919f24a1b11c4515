// The undo of a CC Switch clean-up on a database shaped as CC Switch's own (keys, a numbered endpoint
// table), after CC Switch changed it: a database of another shape is left whole and named, each
// provider comes back with its rows and the pointers to it or not at all, and what the clean-up or
// its undo records as its own is what its own statements wrote.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/contexts.hpp"
#include "app/startup.hpp"
#include "clients/backups.hpp"
#include "clients/restore_warnings.hpp"
#include "clients/write_recovery.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_execution.hpp"
#include "purify_fixture.hpp"
#include "support/holding_child.hpp"
#include "support/test_child.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;
namespace fs = std::filesystem;
using nlohmann::json;

// Every name made in a folder while it is watched, read after the fact from the kernel's queue of
// its events: a file that lives only a moment is still seen.
class CreatedNames {
public:
    explicit CreatedNames(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            throw std::runtime_error("inotify failed");
    }
    CreatedNames(const CreatedNames&) = delete;
    CreatedNames& operator=(const CreatedNames&) = delete;
    ~CreatedNames() { ::close(fd_); }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) found.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return found;
    }

private:
    int fd_;
};

class CcSwitchDatabaseUndo : public TakenOverHomeCommands {
public:
    // CC Switch laid out afresh, with no backup of an earlier case left, then cleaned of `ids`: the
    // clean-up's backup.
    std::string cleaned_afresh(const json& ids) {
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        return purify(ids);
    }

    // CC Switch's tables as it declares them: keyed providers and health, numbered endpoints.
    void lay_out_real_cc_switch() {
        fs::create_directories(cc_switch);
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "create table providers (id text not null, app_type text not null, name text not null, "
            "settings_config text not null default '{}', primary key (id, app_type));"
            "create table provider_endpoints (id integer primary key, provider_id text not null, "
            "app_type text not null, url text not null);"
            "create table provider_health (provider_id text not null, app_type text not null, healthy "
            "integer, primary key (provider_id, app_type));"
            "create table settings (key text primary key, value text);"
            "insert into providers (id, app_type, name) values ('p1', 'claude-desktop', 'Relay One'), "
            "('p2', 'claude-desktop', 'Relay Two'), ('c1', 'claude', 'Code');"
            "insert into provider_endpoints values (1, 'p1', 'claude-desktop', 'https://one.example'), "
            "(2, 'p2', 'claude-desktop', 'https://two.example'), (3, 'c1', 'claude', 'https://code.example');"
            "insert into provider_health values ('p1', 'claude-desktop', 1), ('p2', 'claude-desktop', 0), "
            "('c1', 'claude', 1);"
            "insert into settings values ('claude_desktop_gateway_token', 't'), "
            "('currentProviderClaudeDesktop', 'p1'), ('other', 'x');");
        lay_out_cc_switch_settings_files();
    }

    std::string purify(const json& ids) {
        const json report = answer("purify_environment", {{"ids", ids}});
        return report.value("backupId", std::string());
    }

    // Every row of CC Switch's Claude Desktop providers, endpoints and health, and its pointer.
    std::vector<std::string> claude_desktop_rows() const {
        std::vector<std::string> all;
        for (const char* sql :
             {"select 'provider ' || id from providers where app_type = 'claude-desktop' order by id",
              "select 'endpoint ' || id || ' ' || provider_id from provider_endpoints order by id",
              "select 'health ' || provider_id from provider_health where app_type = 'claude-desktop' "
              "order by provider_id",
              "select 'setting ' || key || '=' || value from settings order by key"}) {
            for (std::string& row : rows(sql)) all.push_back(std::move(row));
        }
        return all;
    }

    bool settings_json_points_at_a_provider() const {
        return read_text(cc_switch / "settings.json").find("currentProviderClaudeDesktop") !=
               std::string::npos;
    }

    // Whether the name is a file beside the live database other than its own log, journal and log
    // index: a super-journal ("cc-switch.db-mj…") is made by a transaction that spans two databases.
    bool is_beside_the_database(const std::string& name) const {
        const std::string live = database().filename().string();
        if (!name.starts_with(live) || name == live) return false;
        return name != live + "-wal" && name != live + "-shm" && name != live + "-journal";
    }

    std::vector<std::string> left_beside_the_database() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(cc_switch))
            if (is_beside_the_database(entry.path().filename().string()))
                found.push_back(entry.path().filename().string());
        return found;
    }

    // Each name made beside the live database since `watch` began, however briefly it was there.
    std::vector<std::string> made_beside_the_database(const CreatedNames& watch) const {
        std::vector<std::string> found;
        for (const std::string& name : watch.names())
            if (is_beside_the_database(name)) found.push_back(name);
        return found;
    }

    // The one safety backup an undo made, after a start without backups.
    std::string the_safety_backup() {
        std::vector<std::string> found;
        for (const json& entry : answer("list_config_backups", json::object()))
            if (entry["id"].get<std::string>().ends_with("-restore-safety")) found.push_back(entry["id"]);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front();
    }

    std::vector<std::string> staged_copies_beside_the_database() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(cc_switch))
            if (entry.path().native().ends_with(".purify-undo-tmp")) found.push_back(entry.path().filename());
        return found;
    }
};

// Whether the restore's reply counts the file restored.
bool lists(const json& restored, const fs::path& file, const char* list = "files") {
    const json& files = restored.at(list);
    return std::find(files.begin(), files.end(), file.string()) != files.end();
}

// CC Switch migrated its tables after the clean-up: SQLite reads the database, but the undo does
// not know its shape. The undo leaves it byte for byte as CC Switch made it and does not count it
// as restored; the copy never replaces it.
TEST_F(CcSwitchDatabaseUndo, ADatabaseOfAnotherShapeIsLeftAsCCSwitchMadeIt) {
    struct Case {
        const char* name;
        const char* migration;
        const char* lacks;
    };
    const Case cases[] = {
        {"providers renamed, a row and a setting added",
         "alter table providers rename to providers_v2;"
         "insert into providers_v2 (id, app_type, name) values ('n1', 'claude-desktop', 'New');"
         "insert into settings values ('schema_version', '2')",
         "providers"},
        {"a column the rows are keyed by is gone",
         "create table endpoints_v2 (id integer primary key, provider_id text not null, url text not null);"
         "insert into endpoints_v2 select id, provider_id, url from provider_endpoints;"
         "drop table provider_endpoints; alter table endpoints_v2 rename to provider_endpoints",
         "provider_endpoints.app_type"},
        {"a column the removed rows hold is gone", "alter table providers drop column settings_config",
         "providers.settings_config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        cc_switch_runs(c.migration);
        const std::string migrated = read_text(database());

        const json restored = undo(backup_id);
        EXPECT_EQ(read_text(database()), migrated);
        EXPECT_FALSE(lists(restored, database())) << restored.dump();
        // Its pointer is not set to a provider the database does not hold.
        EXPECT_FALSE(settings_json_points_at_a_provider());
        const std::string settings = util::shown_path(cc_switch / "settings.json");
        EXPECT_EQ(
            restored["warnings"],
            json::array(
                {util::shown_path(database()) + " 缺少 " + c.lacks + "，其中的行均未放回",
                 settings +
                     " 的 currentProviderClaudeDesktop 未放回：它指向的服务商「Relay One」未随数据库放回"}));
    }
}

// After the clean-up of both Claude Desktop providers, CC Switch changed its database so that one of
// them cannot come back: each provider is back with its endpoint, its health and the pointer to it,
// or nothing of it is; no pointer names a provider that is not there.
TEST_F(CcSwitchDatabaseUndo, EachProviderComesBackWholeOrNotAtAll) {
    struct Case {
        const char* name;
        const char* change;
        std::vector<std::string> after_undo;
        std::vector<std::string> left_out = {"Relay One"};
    };
    const std::vector<std::string> only_p2_back = {"provider p2",
                                                   "endpoint 2 p2",
                                                   "endpoint 3 c1",
                                                   "health p2",
                                                   "setting claude_desktop_gateway_token=t",
                                                   "setting other=x"};
    const Case cases[] = {
        {"a NOT NULL column added",
         "create table providers_v2 (id text not null, app_type text not null, name text not null, "
         "settings_config text not null default '{}', icon text not null, primary key (id, app_type));"
         "insert into providers_v2 select *, 'x' from providers; drop table providers;"
         "alter table providers_v2 rename to providers",
         {"endpoint 3 c1", "setting claude_desktop_gateway_token=t", "setting other=x"},
         {"Relay One", "Relay Two"}},
        {"a unique name taken by a new provider",
         "create unique index provider_names on providers (app_type, name);"
         "insert into providers (id, app_type, name) values ('n1', 'claude-desktop', 'Relay One')",
         {"provider n1", "provider p2", "endpoint 2 p2", "endpoint 3 c1", "health p2",
          "setting claude_desktop_gateway_token=t", "setting other=x"}},
        {"a trigger that refuses one provider",
         "create trigger keep_p1_out before insert on providers when new.id = 'p1' "
         "begin select raise(abort, 'p1 is gone for good'); end",
         only_p2_back},
        {"p1's endpoint id used again",
         "insert into provider_endpoints values (1, 'c1', 'claude', 'https://again.example')",
         {"provider p2", "endpoint 1 c1", "endpoint 2 p2", "endpoint 3 c1", "health p2",
          "setting claude_desktop_gateway_token=t", "setting other=x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1", "cc-switch:provider:p2"}));
        ASSERT_FALSE(backup_id.empty());
        ASSERT_EQ(claude_desktop_rows(), (std::vector<std::string>{"endpoint 3 c1", "setting other=x"}));
        cc_switch_runs(c.change);

        const json restored = undo(backup_id);
        EXPECT_EQ(claude_desktop_rows(), c.after_undo);
        EXPECT_FALSE(settings_json_points_at_a_provider());
        // Each provider left out is named, and the database (some of whose rows came back in every
        // case) is said to be put back only in part.
        std::vector<std::string> named;
        for (const json& warning : restored["warnings"]) {
            const std::string text = warning.get<std::string>();
            const std::string head = "CC Switch 的服务商「";
            if (text.starts_with(head))
                named.push_back(text.substr(head.size(), text.find("」") - head.size()));
        }
        EXPECT_EQ(named, c.left_out) << restored.dump();
        EXPECT_TRUE(lists(restored, database())) << restored.dump();
        // The files put back in part are named as the warnings name them.
        EXPECT_TRUE(lists(restored, util::shown_path(database()), "partialFiles")) << restored.dump();
    }
}

// Nothing in the way: both providers, their rows and both pointers come back.
TEST_F(CcSwitchDatabaseUndo, ProvidersCCSwitchLeftAloneComeBackWithTheirPointers) {
    lay_out_real_cc_switch();
    const std::vector<std::string> before = claude_desktop_rows();
    const std::string settings_before = read_text(cc_switch / "settings.json");
    const std::string backup_id = purify(json::array({"cc-switch:provider:p1", "cc-switch:provider:p2"}));
    ASSERT_FALSE(backup_id.empty());
    const CreatedNames watch(cc_switch);
    const json restored = undo(backup_id);
    EXPECT_TRUE(lists(restored, database())) << restored.dump();
    EXPECT_EQ(restored["warnings"], json::array());
    EXPECT_EQ(claude_desktop_rows(), before);
    EXPECT_EQ(read_text(cc_switch / "settings.json"), settings_before);
    EXPECT_EQ(made_beside_the_database(watch), std::vector<std::string>{});
    EXPECT_EQ(left_beside_the_database(), std::vector<std::string>{});
}

// CC Switch's tables resolve conflicts their own way, or skip writes in triggers: each put-back
// statement is checked for what it did. A provider whose rows do not all come back as the backup
// holds them does not come back at all, named by its name with why; no row CC Switch wrote is ever
// removed by the undo.
TEST_F(CcSwitchDatabaseUndo, EachPutBackStatementIsCheckedForWhatItDid) {
    struct Case {
        const char* name;
        const char* schema;  // CC Switch's tables, before the clean-up
        const char* since;   // what CC Switch does between the clean-up and its undo
        std::vector<std::string> after_undo;
        std::string warning;  // the database's; empty: Relay One comes back
    };
    const auto left_out = [](const char* why) {
        return std::string("CC Switch 的服务商「Relay One」未放回，其行与指向它的指针也未放回：") + why +
               "。";
    };
    const std::vector<std::string> without_p1 = {"provider p2",
                                                 "endpoint 2 p2",
                                                 "endpoint 3 c1",
                                                 "health p2",
                                                 "setting claude_desktop_gateway_token=t",
                                                 "setting other=x"};
    const char* replacing_names =
        "create table providers_v2 (id text not null, app_type text not null, name text not null unique on "
        "conflict replace, settings_config text not null default '{}', primary key (id, app_type));"
        "insert into providers_v2 select * from providers; drop table providers;"
        "alter table providers_v2 rename to providers";
    const Case cases[] = {
        {"a name that replaces on conflict, taken by a new provider",
         replacing_names,
         "insert into providers (id, app_type, name) values ('p7', 'claude-desktop', 'Relay One')",
         {"provider p2", "provider p7", "endpoint 2 p2", "endpoint 3 c1", "health p2",
          "setting claude_desktop_gateway_token=t", "setting other=x"},
         left_out("服务商记录本身与 CC Switch 此后写入的行冲突")},
        {"a name that replaces on conflict, nothing in the way", replacing_names, "select 1", {}, ""},
        {"an endpoint URL that ignores conflicts, taken by another endpoint",
         "create table endpoints_v2 (id integer primary key, provider_id text not null, app_type text not "
         "null, "
         "url text not null unique on conflict ignore);"
         "insert into endpoints_v2 select * from provider_endpoints; drop table provider_endpoints;"
         "alter table endpoints_v2 rename to provider_endpoints",
         "insert into provider_endpoints values (4, 'c1', 'claude', 'https://one.example')",
         {"provider p2", "endpoint 2 p2", "endpoint 3 c1", "endpoint 4 c1", "health p2",
          "setting claude_desktop_gateway_token=t", "setting other=x"},
         left_out("它的端点与 CC Switch 此后写入的行冲突")},
        {"a trigger that skips endpoint inserts", "select 1",
         "create trigger skip_endpoints before insert on provider_endpoints begin select raise(ignore); end",
         without_p1, left_out("数据库没有写入它的端点，也未报错")},
        {"a trigger that skips provider inserts", "select 1",
         "create trigger skip_providers before insert on providers begin select raise(ignore); end",
         without_p1, left_out("数据库没有写入服务商记录本身，也未报错")},
        {"a trigger that deletes another provider's endpoint", "select 1",
         "create trigger drop_code after insert on providers begin delete from provider_endpoints where id = "
         "3; "
         "end",
         without_p1, left_out("写入服务商记录本身时数据库还改动了其他行")},
        {"a trigger that undoes the whole transaction", "select 1",
         "create trigger undo_all before insert on provider_health begin select raise(rollback, 'not now'); "
         "end",
         without_p1, util::shown_path(database()) + " 中的放回被数据库整个撤销（not now），其中的行均未放回"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        cc_switch_runs(c.schema);
        const std::vector<std::string> before = claude_desktop_rows();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        cc_switch_runs(c.since);

        const CreatedNames watch(cc_switch);
        const json restored = undo(backup_id);
        const bool comes_back = c.warning.empty();
        EXPECT_EQ(claude_desktop_rows(), comes_back ? before : c.after_undo);
        EXPECT_EQ(lists(restored, database()), comes_back) << restored.dump();
        EXPECT_FALSE(lists(restored, database(), "partialFiles")) << restored.dump();
        const json warnings = restored["warnings"];
        if (comes_back) {
            EXPECT_EQ(warnings, json::array());
        } else {
            EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.warning), warnings.end())
                << warnings.dump();
        }
        EXPECT_EQ(made_beside_the_database(watch), std::vector<std::string>{});
        EXPECT_EQ(left_beside_the_database(), std::vector<std::string>{});
    }
}

// CC Switch removed settings.json, or wrote what is no strict JSON, after the clean-up: the undo
// leaves it as it is, names it, and does not count it restored; the database comes back.
TEST_F(CcSwitchDatabaseUndo, ASettingsFileCCSwitchRewroteIsNamedAndLeftAlone) {
    const fs::path settings = cc_switch / "settings.json";
    for (const char* rewritten : {"", R"({"visibleApps":{"claude":true,},})"}) {
        SCOPED_TRACE(*rewritten == '\0' ? "gone" : "no strict JSON");
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        fs::remove(settings);
        if (*rewritten != '\0') write_text(settings, rewritten);

        const json restored = undo(backup_id);
        EXPECT_EQ(fs::exists(settings), *rewritten != '\0');
        if (*rewritten != '\0') {
            EXPECT_EQ(read_text(settings), rewritten);
        }
        EXPECT_EQ(restored["warnings"],
                  json::array({util::shown_path(settings) + " 已不存在或不是严格的 JSON，其中的内容未放回"}));
        EXPECT_FALSE(lists(restored, settings)) << restored.dump();
        EXPECT_TRUE(lists(restored, database())) << restored.dump();
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    }
}

// CC Switch (holding its database) deletes a provider while the clean-up runs: the clean-up is
// refused, and no backup of it stays to bring that provider back.
TEST_F(CcSwitchDatabaseUndo, ARefusedCleanUpLeavesNoBackup) {
    lay_out_real_cc_switch();
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    std::optional<SQLite::Database> held;
    varnel::testing::HoldingChild cc_switch_app(
        "cc-switch",
        [&] {
            ::close(to_child[1]);
            ::close(to_parent[0]);
            held.emplace(database().string(), SQLite::OPEN_READWRITE);
            held->setBusyTimeout(5000);
        },
        [&] {
            // The parent's word that the clean-up's backup is made; the end of the pipe once it is over.
            char word = 0;
            if (::read(to_child[0], &word, 1) != 1) return;
            held->exec("delete from providers where id = 'p2'");
            if (::write(to_parent[1], &word, 1) != 1) ::_exit(3);
        });
    ::close(to_child[0]);
    ::close(to_parent[1]);
    bool deleted = false;
    const auto deletes_once_backed_up = [&](std::string_view step) {
        if (step != "backup made") return;
        char word = 1;
        deleted = ::write(to_child[1], &word, 1) == 1 && ::read(to_parent[0], &word, 1) == 1;
    };
    const base::Result<PurifyReport> report = purify_selected_findings(
        testing::test_endpoints(), {"cc-switch:provider:p1"}, deletes_once_backed_up);
    ::close(to_child[1]);
    ASSERT_TRUE(cc_switch_app.stop_child());
    ::close(to_parent[0]);
    ASSERT_TRUE(deleted) << "CC Switch did not write while the clean-up ran";
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(report->backup_id, "");
    EXPECT_EQ(answer("list_config_backups", json::object()), json::array());
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1"})) << "CC Switch's deletion stays";
}

// A writer that opens and closes the database for each write (no holder while it is closed) adds a
// provider and a setting between the undo's safety copy and its put-back: they are CC Switch's, and
// the undo of the undo leaves them, taking back only what the undo put there.
TEST_F(CcSwitchDatabaseUndo, TheUndoRecordsOnlyWhatItsOwnStatementsWrote) {
    lay_out_real_cc_switch();
    const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
    ASSERT_FALSE(backup_id.empty());
    const auto writes_meanwhile = [&](std::string_view step) {
        if (step != "backup complete") return;
        cc_switch_runs(
            "insert into providers (id, app_type, name) values ('n9', 'claude-desktop', 'Meanwhile');"
            "insert into settings values ('written_meanwhile', '1')");
    };
    base::Result<clients::RestoreOutcome> restored =
        clients::restore_config_backup(backup_id, std::nullopt, app::backup_owners(), writes_meanwhile);
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    ASSERT_TRUE(restored->safety.has_value());
    ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n9", "p1", "p2"}));

    undo(restored->safety->id);
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n9", "p2"}));
    EXPECT_EQ(rows("select key from settings where key = 'written_meanwhile'"),
              std::vector<std::string>{"written_meanwhile"});
}

// The undo killed while its staged copy of the backup's database exists: no copy (which holds API
// keys) is left beside the live database.
TEST_F(CcSwitchDatabaseUndo, AKilledUndoLeavesNoCopyBesideTheDatabase) {
    lay_out_real_cc_switch();
    const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
    ASSERT_FALSE(backup_id.empty());
    const fs::path no_processes = home.root() / "no-processes";
    fs::create_directories(no_processes);
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    const pid_t child = varnel::testing::fork_test_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Once its safety copy is made, it waits until the parent holds the database locked.
        const auto observer = [&](std::string_view step) {
            if (step != "backup complete") return;
            const char byte = 1;
            char ack = 0;
            if (::write(to_parent[1], &byte, 1) != 1 || ::read(to_child[0], &ack, 1) != 1) ::_exit(3);
        };
        // The lock the parent takes is no holder to this undo (an empty process list), so it
        // goes on to the put-back and waits there.
        clients::BackupOwners owners = clients::client_backup_owners();
        owners.push_back(purify_backup_owner(no_processes));
        (void)clients::restore_config_backup(backup_id, std::nullopt, owners, observer);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
    {
        // The put-back waits on this lock with its staged copy made.
        SQLite::Database lock(database().string(), SQLite::OPEN_READWRITE);
        lock.exec("begin exclusive");
        ASSERT_EQ(::write(to_child[1], &byte, 1), 1);
        const fs::path folder = clients::config_backups_dir() / backup_id;
        bool staged = false;
        // Bounded only against a fault: under load the copy may take a while.
        for (int wait = 0; wait < 120000 && !staged; ++wait) {
            for (const fs::directory_entry& entry : fs::directory_iterator(folder))
                staged |= entry.path().native().ends_with(".purify-undo-tmp");
            if (!staged) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(staged) << "the undo never staged its copy";
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        lock.exec("rollback");
    }
    EXPECT_EQ(staged_copies_beside_the_database(), std::vector<std::string>{});
}

// The undo killed once its rows are back in the database and before it ends; CC Switch then adds a
// provider. The next start finishes the undo (the rows already back are left as they are), and
// never puts the database back whole over what CC Switch wrote.
TEST_F(CcSwitchDatabaseUndo, TheStartFinishesAKilledUndoAndKeepsWhatCCSwitchWroteSince) {
    lay_out_real_cc_switch();
    const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
    ASSERT_FALSE(backup_id.empty());
    ASSERT_FALSE(settings_json_points_at_a_provider());
    const pid_t child = varnel::testing::fork_test_child();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto observer = [&](std::string_view step) {
            if (step == "file restored" && provider_rows() == std::vector<std::string>{"c1", "p1", "p2"})
                ::_exit(9);
        };
        (void)clients::restore_config_backup(backup_id, std::nullopt, app::backup_owners(), observer);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the undo was not cut short after its rows";
    cc_switch_runs("insert into providers (id, app_type, name) values ('n9', 'claude-desktop', 'Since')");

    app::recover_client_files();
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "n9", "p1", "p2"}));
    EXPECT_TRUE(settings_json_points_at_a_provider());
    const std::optional<json> report = clients::take_write_recovery_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->value("outcome", ""), "finished") << report->dump();
    EXPECT_FALSE(report->contains("warnings")) << report->dump();
    EXPECT_EQ(staged_copies_beside_the_database(), std::vector<std::string>{});
}

// A copy an earlier version staged beside the live database and a kill left there is gone after the
// next start, with what SQLite left beside it; the live database and a folder of that name stay.
TEST_F(CcSwitchDatabaseUndo, TheStartRemovesACopyAKillLeftBesideTheDatabase) {
    lay_out_real_cc_switch();
    const std::string live_before = read_text(database());
    const fs::path left = cc_switch / "cc-switch.db.purify-undo-tmp";
    for (const char* ending : {"", "-journal", "-wal", "-shm"}) write_text(left.string() + ending, "keys");
    app::recover_client_files();
    EXPECT_EQ(staged_copies_beside_the_database(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(left.string() + "-wal"));
    EXPECT_EQ(read_text(database()), live_before);

    fs::create_directories(left);
    app::recover_client_files();
    EXPECT_TRUE(fs::is_directory(left)) << "only a file of ours is removed";
}

// A super-journal an earlier version's put-back left beside the live database when a kill cut its
// commit short lists the staged copy's journal: it is gone after the next start. One that lists
// only other journals may be CC Switch's own, and stays.
TEST_F(CcSwitchDatabaseUndo, TheStartRemovesOnlyASuperJournalOfAPutBack) {
    lay_out_real_cc_switch();
    const std::string live = database().string();
    const fs::path ours = cc_switch / "cc-switch.db-mj1A2B3C4D";
    const fs::path theirs = cc_switch / "cc-switch.db-mj5E6F7A8B";
    write_text(ours, live + "-journal" + std::string(1, '\0') + live + ".purify-undo-tmp-journal" +
                         std::string(1, '\0'));
    write_text(theirs, live + "-journal" + std::string(1, '\0') + (cc_switch / "usage.db-journal").string() +
                           std::string(1, '\0'));
    app::recover_client_files();
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(theirs));
}

// A writer keeps CC Switch's database locked through the scan's wait: the clean-up is refused
// naming it, never "nothing to clean" while the provider it was asked to remove is there.
TEST_F(CcSwitchDatabaseUndo, ABusyDatabaseIsRefusedNamingItsHolder) {
    lay_out_real_cc_switch();
    std::optional<SQLite::Database> held;
    varnel::testing::HoldingChild writer("cc-switch", [&] {
        held.emplace(database().string(), SQLite::OPEN_READWRITE);
        held->exec("begin exclusive; insert into settings values ('busy', '1')");
    });
    const std::string holder = "cc-switch（进程 " + std::to_string(writer.pid()) + "）正在使用";
    const app::Reply reply = call("purify_environment", {{"ids", json::array({"cc-switch:provider:p1"})}});
    EXPECT_FALSE(reply.resolved());
    EXPECT_NE(reply.value().dump().find(holder), std::string::npos) << reply.value().dump();
    EXPECT_EQ(reply.value().dump().find("没有可净化的项目"), std::string::npos);

    const json scan = answer("scan_environment_purify", json::object());
    EXPECT_NE(scan.dump().find(holder), std::string::npos) << scan.dump();
    ASSERT_TRUE(writer.stop_child());
    // The writer's journal is rolled back, as CC Switch's next open would.
    cc_switch_runs("select count(*) from providers");
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
}

// The live database gone after the clean-up, its undo puts the backup's copy back whole; then
// CC Switch works on it, or not. The undo of that undo removes the database only while it holds
// just what was put there: anything CC Switch wrote since keeps it, named and not counted restored.
TEST_F(CcSwitchDatabaseUndo, ADatabasePutBackWholeIsRemovedByItsUndoOnlyWhileItHoldsWhatWasPutThere) {
    struct Case {
        const char* name;
        const char* since;    // CC Switch's statements after the undo ("": none)
        bool earlier_record;  // the undo's record as an earlier version wrote it: no digests of the database
        bool removed;
    };
    const Case cases[] = {
        {"nothing written since", "", false, true},
        {"a provider added",
         "insert into providers (id, app_type, name) values ('n9', 'claude-desktop', 'Since')", false, false},
        {"a setting changed", "update settings set value = 'y' where key = 'other'", false, false},
        {"a provider deleted", "delete from providers where id = 'c1'", false, false},
        {"an empty table added", "create table usage_log (at text)", false, false},
        {"a record that does not say what the database held", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backup_id = cleaned_afresh(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        fs::remove(database());
        const json put_back = undo(backup_id);
        ASSERT_TRUE(lists(put_back, database())) << put_back.dump();
        ASSERT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
        if (*c.since != '\0') cc_switch_runs(c.since);
        const std::string safety = the_safety_backup();
        if (c.earlier_record) {
            const fs::path manifest = clients::config_backups_dir() / safety / "manifest.json";
            json saved = json::parse(read_text(manifest));
            ASSERT_TRUE(saved["changes"][database().string()].contains("whole")) << saved.dump();
            saved["changes"][database().string()] = {{"rows", json::array()}};
            write_text(manifest, saved.dump());
        }
        const std::string held = read_text(database());

        const json undone = undo(safety);
        EXPECT_EQ(fs::exists(database()), !c.removed);
        EXPECT_EQ(lists(undone, database()), c.removed) << undone.dump();
        const json& warnings = undone["warnings"];
        const bool named = std::find(warnings.begin(), warnings.end(),
                                     clients::left_out_changed_since(database())) != warnings.end();
        EXPECT_EQ(named, !c.removed) << warnings.dump();
        if (!c.removed) {
            EXPECT_TRUE(fs::exists(database()) && read_text(database()) == held)
                << "the database is not as CC Switch left it";
        }
        EXPECT_EQ(left_beside_the_database(), std::vector<std::string>{});
    }
}

// An undo killed once it has put back the database, or the settings file's pointer too; the next
// start finishes it. What the killed run already put back is found as the backup holds it: counted
// as put back, with no word of CC Switch having set it.
TEST_F(CcSwitchDatabaseUndo, TheStartCountsWhatAKilledUndoPutBackAsPutBack) {
    struct Case {
        const char* name;
        bool settings_written;  // killed after settings.json, else after the database
    };
    const Case cases[] = {{"killed after the database", false}, {"killed after settings.json", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string backup_id = cleaned_afresh(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        const pid_t child = varnel::testing::fork_test_child();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto observer = [&](std::string_view step) {
                if (step != "file restored") return;
                if (c.settings_written ? settings_json_points_at_a_provider()
                                       : provider_rows() == std::vector<std::string>{"c1", "p1", "p2"})
                    ::_exit(9);
            };
            (void)clients::restore_config_backup(backup_id, std::nullopt, app::backup_owners(), observer);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the undo was not cut short";
        ASSERT_EQ(settings_json_points_at_a_provider(), c.settings_written);

        app::recover_client_files();
        const std::optional<json> report = clients::take_write_recovery_report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->value("outcome", ""), "finished") << report->dump();
        EXPECT_FALSE(report->contains("warnings")) << report->dump();
        const json& files = (*report)["files"];
        for (const fs::path& file : {database(), cc_switch / "settings.json"})
            EXPECT_NE(std::find(files.begin(), files.end(), file.string()), files.end()) << report->dump();
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
        EXPECT_EQ(json::parse(read_text(cc_switch / "settings.json"))["currentProviderClaudeDesktop"], "p1");
    }
}

// CC Switch rewrote its settings files after the clean-up of both providers: a member it set back
// as the backup holds it is no word in the answer, and one it set otherwise stays, named with why.
TEST_F(CcSwitchDatabaseUndo, ASettingsMemberChangedSinceIsNamedWithWhy) {
    const std::string settings = util::shown_path(cc_switch / "settings.json");
    const std::string live_state = util::shown_path(cc_switch / "live-state.json");
    const auto stays = [](const std::string& file, const char* member, const char* why) {
        return file + " 的 " + member + " 未放回：" + why + "。";
    };
    struct Case {
        const char* name;
        const char* settings_since;    // settings.json as CC Switch rewrote it ("": as the clean-up left it)
        const char* live_state_since;  // live-state.json likewise
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"the pointer set back to Relay One",
         R"({"currentProviderClaudeDesktop":"p1","visibleApps":{"claude":true,"claude-desktop":false}})",
         "",
         {}},
        {"the pointer set to another provider",
         R"({"currentProviderClaudeDesktop":"c1","visibleApps":{"claude":true,"claude-desktop":false}})",
         "",
         {stays(settings, "currentProviderClaudeDesktop", "CC Switch 此后写入了别的值")}},
        {"Claude Desktop's shown flag taken out",
         R"({"visibleApps":{"claude":true}})",
         "",
         {stays(settings, "visibleApps.claude-desktop", "CC Switch 此后移除了它")}},
        {"Claude Desktop's shown flag set otherwise",
         R"({"visibleApps":{"claude":true,"claude-desktop":"later"}})",
         "",
         {stays(settings, "visibleApps.claude-desktop", "CC Switch 此后改动了它")}},
        {"Claude Desktop's live state written again",
         "",
         R"({"apps":{"claude":{},"claude-desktop":{"on":false}}})",
         {stays(live_state, "apps.claude-desktop", "CC Switch 此后写入了别的值")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1", "cc-switch:provider:p2"}));
        ASSERT_FALSE(backup_id.empty());
        if (*c.settings_since != '\0') write_text(cc_switch / "settings.json", c.settings_since);
        if (*c.live_state_since != '\0') write_text(cc_switch / "live-state.json", c.live_state_since);

        const json restored = undo(backup_id);
        EXPECT_EQ(restored["warnings"], json(c.warnings)) << restored.dump();
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
        if (c.warnings.empty()) {
            EXPECT_EQ(json::parse(read_text(cc_switch / "settings.json")),
                      json::parse(R"({"currentProviderClaudeDesktop":"p1",)"
                                  R"("visibleApps":{"claude":true,"claude-desktop":true}})"));
        }
    }
}

// CC Switch marks its current provider in the providers table too. Relay One was current when it
// was cleaned up; CC Switch then made Relay Two current, pointing settings.json at it or not. The
// undo brings Relay One back unmarked, and sets neither the database's pointer nor settings.json's
// back to it: CC Switch's choice stands.
TEST_F(CcSwitchDatabaseUndo, AProviderCCSwitchSwitchedAwayFromComesBackNotCurrent) {
    struct Case {
        const char* name;
        const char* settings;  // settings.json as CC Switch left it ("": as the clean-up left it)
        const char* pointer;   // settings.json's pointer after the undo ("": none)
    };
    const Case cases[] = {
        {"settings.json pointed at Relay Two",
         R"({"currentProviderClaudeDesktop":"p2","visibleApps":{"claude":true,"claude-desktop":true}})",
         "p2"},
        {"settings.json left as the clean-up left it", "", ""},
    };
    const std::string pointer =
        " 的 currentProviderClaudeDesktop 未放回：CC Switch 此后将当前服务商换成了「Relay Two」。";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove_all(cc_switch);
        lay_out_real_cc_switch();
        cc_switch_runs(
            "alter table providers add column is_current integer not null default 0;"
            "update providers set is_current = 1 where id in ('p1', 'c1')");
        const std::string backup_id = purify(json::array({"cc-switch:provider:p1"}));
        ASSERT_FALSE(backup_id.empty());
        cc_switch_runs("update providers set is_current = (id = 'p2') where app_type = 'claude-desktop'");
        if (*c.settings != '\0') write_text(cc_switch / "settings.json", c.settings);

        const json restored = undo(backup_id);
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
        EXPECT_EQ(rows("select id from providers where is_current = 1 order by id"),
                  (std::vector<std::string>{"c1", "p2"}));
        EXPECT_EQ(rows("select value from settings where key = 'currentProviderClaudeDesktop'"),
                  std::vector<std::string>{});
        EXPECT_EQ(
            json::parse(read_text(cc_switch / "settings.json")).value("currentProviderClaudeDesktop", ""),
            c.pointer);
        EXPECT_EQ(restored["warnings"],
                  json::array({util::shown_path(database()) + pointer,
                               util::shown_path(cc_switch / "settings.json") + pointer}));
        // The database is back but for its pointer.
        EXPECT_TRUE(lists(restored, database())) << restored.dump();
        EXPECT_TRUE(lists(restored, util::shown_path(database()), "partialFiles")) << restored.dump();

        // Its undo takes Relay One out again, as the undo left it.
        undo(the_safety_backup());
        EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p2"}));
        EXPECT_EQ(rows("select id from providers where is_current = 1 order by id"),
                  (std::vector<std::string>{"c1", "p2"}));
    }
}

}  // namespace
}  // namespace varnel::purify
