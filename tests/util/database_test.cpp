/*
 * Runs the SQLite opener on real files in temporary folders and checks that a node of the wrong
 * kind, at the database or at one of SQLite's companion files, is refused by name and stays where
 * it was. Such nodes are met inside answer_within, because opening a FIFO can block for good. A
 * refusal arrives either as the error of open_database or, once SQLite is running, as an exception
 * that command_error_from_sqlite turns into a CommandError; the tests compare the message of both.
 * The remaining tests cover regular files, links, other failures and the removal of a copy.
 */
#include "util/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "support/answer_within.hpp"
#include "support/test_files.hpp"
#include "temp_folder.hpp"
#include "util/file_io.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using ::varnel::testing::answer_within;

// The text of the failure of an open and a first write and read, or "" when all went through.
std::string open_and_use(const fs::path& file, int flags = SQLite::OPEN_READWRITE) {
    // SQLite reaches for its journal or log only when statements run, so a bad companion file may
    // show up here or in any statement below. Both ways end in the same kind of text.
    base::Result<SQLite::Database> database = open_database(file, flags);
    if (!database) return database.error().message;
    try {
        database->exec("CREATE TABLE IF NOT EXISTS t (v TEXT)");
        database->exec("INSERT INTO t VALUES ('x')");
        SQLite::Statement read(*database, "SELECT count(*) FROM t");
        read.executeStep();
    } catch (const std::exception& error) {
        return command_error_from_sqlite(error).message;
    }
    return "";
}

// Leaves a closed database with one row, which later counts start from. WAL mode is recorded in
// the file and holds for later connections. Closing the last connection also removes the log and
// its index, so a test can then plant a node under those names. A failed ASSERT leaves only this
// function, not the calling test.
void make_database(const fs::path& file, const char* journal_mode = "DELETE") {
    base::Result<SQLite::Database> database =
        open_database(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    ASSERT_TRUE(database) << database.error().message;
    database->exec(std::string("PRAGMA journal_mode=") + journal_mode);
    database->exec("CREATE TABLE t (v TEXT)");
    database->exec("INSERT INTO t VALUES ('kept')");
}

// The name is more than a label: the first test compares it to find the one combination that is
// allowed, so both places must change together.
struct Node {
    const char* name;
    mode_t kind;  // what lstat shows at the path afterwards
    std::function<void(const fs::path& at, const fs::path& folder)> make;
};

// Each maker puts its node at the first path and may use the folder for a link's target. Creating
// a device node needs privileges on Linux; without them the ASSERT fails the test.
std::vector<Node> odd_nodes() {
    return {
        {"a FIFO", S_IFIFO,
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a char device", S_IFCHR,
         [](const fs::path& at, const fs::path&) {
             ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // a zero device
         }},
        {"a folder", S_IFDIR, [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        {"a link to a regular file", S_IFLNK,
         [](const fs::path& at, const fs::path& folder) {
             ::varnel::testing::write_text(folder / "elsewhere", "notes");
             fs::create_symlink(folder / "elsewhere", at);
         }},
        {"a link to a device", S_IFLNK,
         [](const fs::path& at, const fs::path& folder) {
             ASSERT_EQ(::mknod((folder / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
             fs::create_symlink(folder / "device", at);
         }},
    };
}

// Uses lstat, so a link is reported as a link and not as what it leads to. A missing node gives 0,
// which equals none of the expected kinds, so a node that was removed is noticed.
mode_t kind_at(const fs::path& path) {
    struct stat node {};
    if (::lstat(path.c_str(), &node) != 0) return 0;
    return node.st_mode & S_IFMT;
}

// Links are followed for the database itself but not for its companions. A link to a device is
// therefore "not a regular file" at state.db, but "a link, not a file" at state.db-wal. Either way
// the text names the link's own path, not its target.
std::string expected_text(const fs::path& at, mode_t kind, bool follows_links) {
    if (kind == S_IFDIR) return shown_path(at) + " is a folder, not a file";
    if (kind == S_IFLNK && !follows_links) return shown_path(at) + " is a link, not a file";
    return shown_path(at) + " is not a regular file";
}

TEST(DatabaseFilesTest, OddNodesAtADatabaseOrBesideItAreRefusedNamedAndLeftAlone) {
    for (const char* ending : {"", "-journal", "-wal", "-shm"}) {
        for (const Node& node : odd_nodes()) {
            SCOPED_TRACE(std::string(node.name) + " at db" + ending);
            TempFolder temp;
            // The path is resolved first, so that a link above the temporary folder cannot make
            // the expected text differ from the message.
            const fs::path folder = fs::canonical(temp.path());
            const fs::path database = folder / "state.db";
            const bool at_database = std::string(ending).empty();
            // A companion is tested beside a sound database, so that only the planted node can be
            // the cause of the refusal. At the database's own path the node takes its place.
            if (!at_database) make_database(database);
            const fs::path at = folder / (std::string("state.db") + ending);
            node.make(at, folder);
            // A link to a regular file is a dotfile manager's, for the database itself.
            const bool allowed = at_database && std::string(node.name) == "a link to a regular file";
            // The target here holds plain text and is no database; a link to a real one is tested
            // further down.
            if (allowed) continue;

            std::optional<std::string> failure = answer_within([&] { return open_and_use(database); });
            ASSERT_TRUE(failure.has_value()) << "the open did not answer";
            EXPECT_EQ(*failure, expected_text(at, node.kind, at_database));
            EXPECT_EQ(kind_at(at), node.kind);
        }
    }
}

// Below the opener, every file SQLite itself opens or deletes passes the layer: a node planted
// after the database was opened is refused there, named, and left as it is.
TEST(DatabaseFilesTest, TheLayerRefusesWhatSqliteOpensOrDeletesLater) {
    struct Case {
        const char* name;
        const char* journal_mode;
        const char* ending;
        bool plant_before_commit;  // else before the first read
    };
    // With a rollback journal, SQLite looks for a leftover "-journal" before it reads, and creates
    // one when it writes. In WAL mode the first read opens the log and its index instead.
    for (Case c : {Case{"a hot journal check", "DELETE", "-journal", false},
                   Case{"a write's journal", "DELETE", "-journal", true}, Case{"a log", "WAL", "-wal", false},
                   Case{"a log's index", "WAL", "-shm", false}}) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const fs::path folder = fs::canonical(temp.path());
        const fs::path file = folder / "state.db";
        make_database(file, c.journal_mode);
        const fs::path at = folder / (std::string("state.db") + c.ending);
        std::optional<std::string> failure = answer_within([&]() -> std::string {
            // Nothing is planted yet, so this open must succeed. The "open: " prefix keeps a
            // failure here from matching the expected text.
            base::Result<SQLite::Database> database = open_database(file, SQLite::OPEN_READWRITE);
            if (!database) return "open: " + database.error().message;
            try {
                if (c.plant_before_commit) {
                    database->exec("BEGIN IMMEDIATE");
                    database->exec("INSERT INTO t VALUES ('new')");
                    // The journal SQLite made is swapped for a FIFO it must neither open nor remove.
                    fs::remove(at);
                    if (::mkfifo(at.c_str(), 0600) != 0) return "no FIFO";
                    // In DELETE mode a commit finishes by deleting the journal by its name, and
                    // there it meets the FIFO.
                    database->exec("COMMIT");
                } else {
                    if (::mkfifo(at.c_str(), 0600) != 0) return "no FIFO";
                    // Preparing the statement already makes SQLite read the schema, so the
                    // exception may come from this line or from the step after it.
                    SQLite::Statement read(*database, "SELECT count(*) FROM t");
                    read.executeStep();
                }
            } catch (const std::exception& error) {
                return command_error_from_sqlite(error).message;
            }
            return "";
        });
        ASSERT_TRUE(failure.has_value()) << "SQLite did not answer";
        // The refusal passed through SQLite on its way here, yet must read the same as one from
        // open_database, with the path in it.
        EXPECT_EQ(*failure, shown_path(at) + " is not a regular file");
        EXPECT_EQ(kind_at(at), S_IFIFO);
    }
}

TEST(DatabaseFilesTest, RegularFilesWorkInEveryJournalModeAndThroughALink) {
    for (const char* mode : {"DELETE", "WAL", "TRUNCATE"}) {
        SCOPED_TRACE(mode);
        TempFolder temp;
        const fs::path folder = fs::canonical(temp.path());
        fs::create_directory(folder / "dotfiles");
        make_database(folder / "dotfiles" / "state.db", mode);
        fs::create_symlink(folder / "dotfiles" / "state.db", folder / "state.db");
        // The connection closes at the end of each round, so the second round also shows that the
        // first one's row was stored. One row from make_database plus one per round gives 2, then
        // 3.
        for (int round = 0; round < 2; ++round) {
            base::Result<SQLite::Database> database =
                open_database(folder / "state.db", SQLite::OPEN_READWRITE);
            ASSERT_TRUE(database) << database.error().message;
            database->exec("INSERT INTO t VALUES ('more')");
            SQLite::Statement count(*database, "SELECT count(*) FROM t");
            ASSERT_TRUE(count.executeStep());
            EXPECT_EQ(count.getColumn(0).getInt(), 2 + round);
        }
        // SQLite's companions live beside the file the link ends at, and were its to remove.
        EXPECT_FALSE(fs::exists(folder / "state.db-journal"));
        // Closing the last connection moves the log's content into the database and deletes the
        // log.
        EXPECT_FALSE(fs::exists(folder / "dotfiles" / "state.db-wal"));
        EXPECT_EQ(kind_at(folder / "state.db"), S_IFLNK);

        // SQLite takes no locks on an immutable file and ignores its log, so the three rows must
        // already be in the database file itself.
        base::Result<SQLite::Database> frozen =
            open_database(folder / "state.db", SQLite::OPEN_READONLY, 0, "immutable=1");
        ASSERT_TRUE(frozen) << frozen.error().message;
        SQLite::Statement count(*frozen, "SELECT count(*) FROM t");
        ASSERT_TRUE(count.executeStep());
        EXPECT_EQ(count.getColumn(0).getInt(), 3);
    }
}

TEST(DatabaseFilesTest, OtherFailuresKeepSqlitesTextAndNameTheDatabase) {
    TempFolder temp;
    const fs::path file = fs::canonical(temp.path()) / "missing.db";
    // Without OPEN_CREATE a missing file is an error and is not created.
    base::Result<SQLite::Database> missing = open_database(file, SQLite::OPEN_READONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "unable to open database file: " + shown_path(file));
    EXPECT_EQ(base::error_code_text(missing.error().code), "toolOperationFailed");

    // An exception that does not come from SQLite is accepted too, and its text is passed on
    // unchanged, with no path added.
    base::CommandError plain = command_error_from_sqlite(std::runtime_error("no such table: x"));
    EXPECT_EQ(base::error_code_text(plain.code), "toolOperationFailed");
    EXPECT_EQ(plain.message, "no such table: x");
    EXPECT_FALSE(plain.retryable);
}

// A copy that failed half-way may have left its journal or log beside it: all of it goes, and
// nothing beside another file of the same folder.
TEST(DatabaseFilesTest, ACopyThatFailedIsRemovedWithWhatSqliteBeganBesideIt) {
    TempFolder temp;
    const fs::path copy = temp.path() / "cc-switch.db";
    for (const char* name : {"cc-switch.db", "cc-switch.db-journal", "cc-switch.db-wal", "cc-switch.db-shm",
                             "settings.json", "other.db-journal"})
        ::varnel::testing::write_text(temp.path() / name, "x");
    remove_database_copy(copy);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.db-journal", "settings.json"}));
}

}  // namespace
}  // namespace varnel::util
