// CC Switch's database held open by a program that writes to it in write-ahead-log mode, through
// the program's commands on a real database under a temporary HOME: the purify leaves the database
// alone and the undo of a purify refuses whole, each naming the program, its id and the file, and
// no row the program wrote is lost; once it has ended both work. A CC Switch that runs without
// holding its database changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "purify/cc_switch_holders.hpp"
#include "purify_fixture.hpp"
#include "support/eventually.hpp"
#include "support/holding_child.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHomeCommands;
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
        SQLite::Statement query(
            db,
            "select count(*), coalesce(max(cast(substr(id, 2) as integer)), -1) from providers "
            "where id like 'w%'");
        query.executeStep();
        const int count = query.getColumn(0).getInt();
        return {count, query.getColumn(1).getInt() == count - 1};
    }

    std::size_t backup_count() { return answer("list_config_backups", json::object()).size(); }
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
    ASSERT_TRUE(restored.is_array()) << restored.dump();
    ids = provider_rows();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "p1"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "p2"), 1);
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
