// CC Switch's database held open by a program that writes to it in write-ahead-log mode, through
// the program's commands on a real database under a temporary HOME: the purify leaves the database
// alone and the undo of a purify that would write the database refuses whole, each naming the
// program, its id and the file, and no row the program wrote is lost; once it has ended both work.
// The undo of a purify that never changed the database goes on without opening it. A CC Switch
// that runs without holding its database changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "clients/backups.hpp"
#include "purify/cc_switch_holders.hpp"
#include "purify_fixture.hpp"
#include "support/eventually.hpp"
#include "support/holding_child.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHomeCommands;
using testing::write_text;
using varnel::testing::HoldingChild;
namespace fs = std::filesystem;
using nlohmann::json;

class CcSwitchHeld : public TakenOverHomeCommands {
public:
    // CC Switch as it runs: the database open in write-ahead-log mode, a row committed every tick,
    // numbered on from `first`.
    std::unique_ptr<HoldingChild> cc_switch_writing(int first = 0) const {
        const std::string database = (cc_switch / "cc-switch.db").string();
        auto count = std::make_shared<int>(first);
        auto connection = std::make_shared<std::unique_ptr<SQLite::Database>>();
        return std::make_unique<HoldingChild>(
            "cc-switch",
            [database, connection] {
                *connection = std::make_unique<SQLite::Database>(database, SQLite::OPEN_READWRITE);
                // As CC Switch waits for a reader that holds the log a moment.
                (*connection)->setBusyTimeout(60'000);
                (*connection)->exec("PRAGMA journal_mode=WAL");
            },
            [connection, count] {
                (*connection)
                    ->exec("insert into providers values ('w" + std::to_string((*count)++) +
                           "', 'Written', 'claude')");
            });
    }

    // The rows the writer committed: how many, and whether they run w0, w1, … without a gap.
    std::pair<int, bool> written_rows() const {
        SQLite::Database db((cc_switch / "cc-switch.db").string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(60'000);
        SQLite::Statement query(
            db,
            "select count(*), coalesce(max(cast(substr(id, 2) as integer)), -1) from providers "
            "where id like 'w%'");
        query.executeStep();
        const int count = query.getColumn(0).getInt();
        return {count, query.getColumn(1).getInt() == count - 1};
    }

    std::size_t backup_count() { return answer("list_config_backups", json::object()).size(); }

    // CC Switch idle: the database open in write-ahead-log mode, its log and shared memory beside
    // it, none of the three written while no one else writes.
    std::unique_ptr<HoldingChild> cc_switch_idle() const {
        const std::string database = (cc_switch / "cc-switch.db").string();
        auto connection = std::make_shared<std::unique_ptr<SQLite::Database>>();
        return std::make_unique<HoldingChild>("cc-switch", [database, connection] {
            *connection = std::make_unique<SQLite::Database>(database, SQLite::OPEN_READWRITE);
            (*connection)->exec("PRAGMA journal_mode=WAL");
            (*connection)->execAndGet("select count(*) from providers");
        });
    }

    using Files = std::map<std::string, std::optional<std::string>>;

    static Files bytes_of(const std::vector<fs::path>& paths) {
        Files files;
        for (const fs::path& path : paths)
            files[path.string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        return files;
    }

    // The database, its log and its shared memory.
    Files database_files() const {
        const fs::path database = cc_switch / "cc-switch.db";
        return bytes_of({database, database.string() + "-wal", database.string() + "-shm"});
    }

    // Every other file a clean-up changes.
    Files other_files() const {
        std::vector<fs::path> paths{codex_config, cc_switch / "settings.json", cc_switch / "live-state.json"};
        for (const char* name : {"_meta.json", "aaa.json", "bbb.json", "leftover.json", "_private.json"})
            paths.push_back(library / name);
        return bytes_of(paths);
    }

    fs::path manifest_path(const std::string& id) const {
        return clients::config_backups_dir() / id / "manifest.json";
    }

    std::set<std::string> backup_ids() {
        std::set<std::string> ids;
        for (const json& backup : answer("list_config_backups", json::object())) ids.insert(backup["id"]);
        return ids;
    }

    // The one backup made since `known`.
    std::string backup_made_since(const std::set<std::string>& known) {
        std::vector<std::string> made;
        for (const std::string& id : backup_ids())
            if (known.count(id) == 0) made.push_back(id);
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? std::string() : made.front();
    }
};

TEST_F(CcSwitchHeld, APurifyAndItsUndoLeaveAHeldDatabaseAloneNamingWhoHoldsIt) {
    lay_out_everything();
    const std::string shown_database = "~/.cc-switch/cc-switch.db";

    // The purify under a writing CC Switch: the database is left alone, the rest is cleaned.
    auto writer = cc_switch_writing();
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > 0; })) << "CC Switch writes";
    const std::string held =
        "cc-switch（进程 " + std::to_string(writer->pid()) + "）正在使用 " + shown_database;
    const json report = answer("purify_environment", {{"ids", json::array()}});
    bool cc_switch_outcome = false;
    for (const json& outcome : report["outcomes"]) {
        if (outcome["category"] != "cc-switch") continue;
        cc_switch_outcome = true;
        EXPECT_EQ(outcome["success"], false) << outcome.dump();
        EXPECT_EQ(outcome["message"], held) << outcome.dump();
    }
    EXPECT_TRUE(cc_switch_outcome) << report.dump();
    EXPECT_NE(std::find(report["warnings"].begin(), report["warnings"].end(),
                        json(held + "，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。")),
              report["warnings"].end())
        << report.dump();
    EXPECT_EQ(read_text(library / "aaa.json"), "") << "the other categories are cleaned";
    const int written_during_purify = written_rows().first;
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > written_during_purify; }))
        << "CC Switch goes on writing into the database every reader opens";
    ASSERT_TRUE(writer->stop_child());
    const auto [written, without_gap] = written_rows();
    EXPECT_GT(written, 0);
    EXPECT_TRUE(without_gap) << "no row the writer committed is lost";
    for (const char* kept : {"p1", "p2"}) {
        const std::vector<std::string> ids = provider_rows();
        EXPECT_NE(std::find(ids.begin(), ids.end(), kept), ids.end()) << kept;
    }

    // Once it has ended, the purify removes its providers.
    const json purified = answer("purify_environment", {{"ids", json::array()}});
    const std::string backup_id = purified["backupId"];
    ASSERT_FALSE(backup_id.empty());
    const std::vector<std::string> rows_purified = provider_rows();
    ASSERT_EQ(std::count(rows_purified.begin(), rows_purified.end(), "p1"), 0);

    // Its undo under a writing CC Switch is refused whole: nothing written, no backup made.
    const int written_before = written_rows().first;
    writer = cc_switch_writing(written_before);
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > written_before; }));
    const std::size_t backups_before = backup_count();
    const std::string config_before = read_text(codex_config);
    const app::Reply refused = call("restore_config_backup", {{"id", backup_id}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value()["message"], "cc-switch（进程 " + std::to_string(writer->pid()) + "）正在使用 " +
                                              shown_database +
                                              "，未恢复任何文件。请先退出 CC Switch 再重试。");
    const int written_at_refusal = written_rows().first;
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > written_at_refusal; }));
    ASSERT_TRUE(writer->stop_child());
    const auto [written_during, in_order] = written_rows();
    EXPECT_GT(written_during, written_before);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(read_text(codex_config), config_before);
    EXPECT_EQ(backup_count(), backups_before);
    std::vector<std::string> ids = provider_rows();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "p1"), 0) << "the purified database stays";

    // A CC Switch that runs without its database open changes nothing: the undo puts it back.
    HoldingChild idle("cc-switch", [] {});
    const json restored = answer("restore_config_backup", {{"id", backup_id}});
    ASSERT_TRUE(restored["files"].is_array()) << restored.dump();
    ids = provider_rows();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "p1"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "p2"), 1);
}

// The undo of a clean-up that never changed the database goes on while CC Switch holds it, and
// neither it nor the undo of that undo opens the database: its bytes, its log and its shared memory
// stay. An undo that would write the database (its rows were removed, or the backup of an earlier
// version holds no record of what changed) is refused whole.
TEST_F(CcSwitchHeld, AnUndoIsRefusedForAHeldDatabaseOnlyWhenItWouldWriteIt) {
    enum class Record { as_made, without_the_database, none };
    struct Case {
        const char* name;
        json ids;  // what the clean-up removes; empty: everything
        Record record;
        bool refused;
    };
    const Case cases[] = {
        {"a clean-up that left CC Switch alone", json::array({"codex:provider:foreign"}), Record::as_made,
         false},
        {"a clean-up that changed CC Switch's settings files alone", json::array(),
         Record::without_the_database, false},
        {"a clean-up that removed rows", json::array(), Record::as_made, true},
        {"a backup without a record", json::array(), Record::none, true},
    };
    const fs::path database = cc_switch / "cc-switch.db";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& laid_out : {library, codex_config, cc_switch}) fs::remove_all(laid_out);
        lay_out_everything();
        const Files before = other_files();
        const std::string backup_id = answer("purify_environment", {{"ids", c.ids}})["backupId"];
        ASSERT_FALSE(backup_id.empty());
        const Files purified = other_files();
        ASSERT_NE(purified, before);
        json manifest = json::parse(read_text(manifest_path(backup_id)));
        ASSERT_TRUE(manifest["changes"].is_object()) << manifest.dump();
        if (c.record == Record::without_the_database) {
            // The record of a clean-up that changed CC Switch's settings files alone.
            ASSERT_EQ(manifest["changes"].erase(database.string()), 1u) << manifest.dump();
            ASSERT_TRUE(manifest["changes"].contains((cc_switch / "settings.json").string()));
        }
        if (c.record == Record::none) manifest.erase("changes");
        write_text(manifest_path(backup_id), manifest.dump(2));

        auto running = cc_switch_idle();
        const Files held = database_files();
        ASSERT_TRUE(held.at(database.string() + "-wal") && held.at(database.string() + "-shm"));
        const ino_t database_node = varnel::testing::inode_of(database);
        const std::set<std::string> backups_before = backup_ids();
        const app::Reply undone = call("restore_config_backup", {{"id", backup_id}});
        EXPECT_EQ(database_files(), held) << "the database is not even opened";
        EXPECT_EQ(varnel::testing::inode_of(database), database_node);
        if (c.refused) {
            ASSERT_FALSE(undone.resolved());
            EXPECT_EQ(undone.value()["message"], cc_switch_database_held_restore_refusal(platform::FileHolder{
                                                     "cc-switch", running->pid(), database}));
            EXPECT_EQ(other_files(), purified) << "refused whole: nothing is written";
            EXPECT_EQ(backup_ids(), backups_before);
            continue;
        }
        ASSERT_TRUE(undone.resolved()) << undone.value().dump();
        Files expected = before;
        if (c.record == Record::without_the_database) {
            // The pointer would name a provider the undo did not put back and does not read the
            // database to find: it stays out.
            expected[(cc_switch / "settings.json").string()] =
                R"({"visibleApps":{"claude":true,"claude-desktop":true}})";
        }
        EXPECT_EQ(other_files(), expected) << "every other file is put back";

        // The undo's safety backup holds what the undo changed, so its own undo takes back that
        // alone, also while the database is held.
        const std::string safety = backup_made_since(backups_before);
        ASSERT_TRUE(safety.ends_with("-restore-safety")) << safety;
        const json safety_manifest = json::parse(read_text(manifest_path(safety)));
        for (const json& file : safety_manifest["files"])
            EXPECT_NE(file["target"], database.string()) << "nothing of the database is kept";
        const app::Reply undone_again = call("restore_config_backup", {{"id", safety}});
        ASSERT_TRUE(undone_again.resolved()) << undone_again.value().dump();
        EXPECT_EQ(other_files(), purified);
        EXPECT_EQ(database_files(), held);
    }
}

// CC Switch writing all along: the undo of a clean-up that never changed the database, and the
// undo of that undo once CC Switch has ended, keep every row it wrote.
TEST_F(CcSwitchHeld, RowsCCSwitchWritesDuringAnUndoThatLeavesItsDatabaseAloneStay) {
    lay_out_everything();
    const std::string codex_before = read_text(codex_config);
    const std::string backup_id =
        answer("purify_environment", {{"ids", json::array({"codex:provider:foreign"})}})["backupId"];
    ASSERT_FALSE(backup_id.empty());
    const std::string codex_purified = read_text(codex_config);
    ASSERT_NE(codex_purified, codex_before);

    auto writer = cc_switch_writing();
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > 0; })) << "CC Switch writes";
    const std::set<std::string> backups_before = backup_ids();
    ASSERT_TRUE(call("restore_config_backup", {{"id", backup_id}}).resolved());
    EXPECT_EQ(read_text(codex_config), codex_before);
    const int written_at_undo = written_rows().first;
    ASSERT_TRUE(varnel::testing::eventually([&] { return written_rows().first > written_at_undo; }));
    ASSERT_TRUE(writer->stop_child());
    const auto [written, without_gap] = written_rows();
    EXPECT_TRUE(without_gap) << "no row the writer committed is lost";

    ASSERT_TRUE(
        answer("restore_config_backup", {{"id", backup_made_since(backups_before)}})["files"].is_array());
    EXPECT_EQ(read_text(codex_config), codex_purified);
    EXPECT_EQ(written_rows(), std::make_pair(written, true)) << "the undo of the undo takes none of them";
    EXPECT_EQ(provider_rows().size(), static_cast<std::size_t>(written) + 3);
}

// The texts ask to quit CC Switch only when CC Switch holds the database; any other program is
// asked to be closed, named as it is.
TEST(CcSwitchHeldTexts, AskToQuitCcSwitchOnlyWhenItHoldsTheDatabase) {
    struct Case {
        const char* program;
        const char* warning_ending;
        const char* refusal_ending;
    };
    constexpr const char* quit_skipped = "，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。";
    constexpr const char* quit_refused = "，未恢复任何文件。请先退出 CC Switch 再重试。";
    constexpr const char* close_skipped = "，已跳过 CC Switch 数据库清理。请先关闭该程序再重试。";
    constexpr const char* close_refused = "，未恢复任何文件。请先关闭该程序再重试。";
    const Case cases[] = {
        {"cc-switch", quit_skipped, quit_refused}, {"CC Switch", quit_skipped, quit_refused},
        {"codex", close_skipped, close_refused},   {"codex-app-serve", close_skipped, close_refused},
        {"python3", close_skipped, close_refused}, {"sqlitebrowser", close_skipped, close_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const platform::FileHolder holder{c.program, 25351, "/nowhere/.cc-switch/cc-switch.db"};
        const std::string held =
            std::string(c.program) + "（进程 25351）正在使用 /nowhere/.cc-switch/cc-switch.db";
        EXPECT_EQ(cc_switch_database_held(holder), held);
        EXPECT_EQ(cc_switch_database_held_warning(holder), held + c.warning_ending);
        EXPECT_EQ(cc_switch_database_held_restore_refusal(holder), held + c.refusal_ending);
    }
}

// Another program that opened the database through a hard link of its own is found all the same,
// and named as what it is.
TEST_F(CcSwitchHeld, AnotherProgramHoldingTheDatabaseThroughAHardLinkIsNamed) {
    lay_out_everything();
    const fs::path elsewhere = cc_switch.parent_path() / "cc-switch-copy.db";
    fs::create_hard_link(cc_switch / "cc-switch.db", elsewhere);
    HoldingChild reader("python3", [elsewhere] {
        if (::open(elsewhere.c_str(), O_RDONLY) < 0) throw std::runtime_error("cannot open");
    });
    const std::string held =
        "python3（进程 " + std::to_string(reader.pid()) + "）正在使用 ~/.cc-switch/cc-switch.db";
    const json report = answer("purify_environment", {{"ids", json::array()}});
    EXPECT_NE(std::find(report["warnings"].begin(), report["warnings"].end(),
                        json(held + "，已跳过 CC Switch 数据库清理。请先关闭该程序再重试。")),
              report["warnings"].end())
        << report.dump();
    for (const char* kept : {"p1", "p2"}) {
        const std::vector<std::string> ids = provider_rows();
        EXPECT_NE(std::find(ids.begin(), ids.end(), kept), ids.end()) << kept;
    }
}

}  // namespace
}  // namespace varnel::purify
