// One session file put back from a backup's copy: the copy's first line, the live file's later
// lines, whatever their line endings; a file that is gone comes back whole; a link, a FIFO or a
// copy that is a link is never written through.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/restore_session_files.hpp"
#include "codex_sync/session_restore.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

class SessionRestore : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-session-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(SessionRestore, TheCopysFirstLineBeforeTheLiveFilesLaterLines) {
    struct Case {
        const char* name;
        std::string copy;
        std::optional<std::string> live;  // none: the file is gone
        std::string expected;
        // A file whose first line is already the copy's was never changed: not counted as put back.
        SessionFileRestore outcome = SessionFileRestore::restored;
    };
    const Case cases[] = {
        {"lines appended since", "A\nB\n", "X\nB\nC\n", "A\nB\nC\n"},
        {"CRLF line endings", "A\r\nB\r\n", "X\r\nB\r\nC\r\n", "A\r\nB\r\nC\r\n"},
        // A sync writes later lines back with "\n" and a final break: those are put back as they were.
        {"CRLF lines as a sync wrote them", "A\r\nB\r\n", "X\nB\nC\n", "A\r\nB\r\nC\n"},
        {"no final break, nothing since", "A\r\nB\r\nC", "X\nB\nC\n", "A\r\nB\r\nC"},
        {"no final break, a line since", "A\nB", "X\nB\nC\n", "A\nB\nC\n"},
        {"later lines changed since", "A\r\nB\r\n", "X\nZ\nC\n", "A\r\nZ\nC\n"},
        {"a copy of one line without a break", "A", "X\nC\n", "A\nC\n"},
        {"a live file of one line without a break", "A\nB\n", "X", "A\n"},
        {"an empty live file", "A\nB\n", "", "A\n"},
        {"a copy without a first line", "", "X\nC\n", "X\nC\n", SessionFileRestore::unchanged},
        {"the first line already the copy's", "A\nB\n", "A\nB\nC\n", "A\nB\nC\n",
         SessionFileRestore::unchanged},
        {"a file that is gone", "A\nB\n", std::nullopt, "A\nB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = root_ / "copy.jsonl";
        const fs::path target = root_ / "sessions/rollout.jsonl";
        fs::remove_all(root_ / "sessions");
        fs::create_directories(target.parent_path());
        write_text(copy, c.copy);
        if (c.live) {
            write_text(target, *c.live);
            fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        }

        auto restored = restore_session_file(copy, target);
        ASSERT_TRUE(restored) << restored.error().message;
        EXPECT_EQ(*restored, c.outcome);
        EXPECT_EQ(read_text(target), c.expected);
        EXPECT_EQ(::varnel::testing::permissions_of(target),
                  c.live ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read
                         : fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(target.string() + ".history-restore-tmp"));
    }
}

// A sibling a killed run left beside the file, whatever it is, gives way to the one written now;
// nothing is written through it.
TEST_F(SessionRestore, ASiblingLeftByAKilledRunGivesWay) {
    const fs::path copy = root_ / "copy.jsonl";
    write_text(copy, "A\nB\n");
    const fs::path elsewhere = root_ / "notes.txt";
    write_text(elsewhere, "the user's notes\n");
    const fs::path target = root_ / "sessions/rollout.jsonl";
    const fs::path sibling = target.string() + ".history-restore-tmp";
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"a half-written file", [&] { write_text(sibling, "A\nhalf"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(sibling.c_str(), 0600), 0); }},
        {"a link", [&] { fs::create_symlink(elsewhere, sibling); }},
    };
    for (const Case& c : cases) {
        for (const bool live : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (live ? ", the live file there" : ", the live file gone"));
            fs::remove_all(root_ / "sessions");
            fs::create_directories(target.parent_path());
            if (live) write_text(target, "X\nB\nC\n");
            c.leave();

            auto restored = restore_session_file(copy, target);
            ASSERT_TRUE(restored) << restored.error().message;
            EXPECT_EQ(*restored, SessionFileRestore::restored);
            EXPECT_EQ(read_text(target), live ? "A\nB\nC\n" : "A\nB\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(sibling)));
            EXPECT_EQ(read_text(elsewhere), "the user's notes\n");
        }
    }
}

TEST_F(SessionRestore, NothingIsWrittenThroughALinkOrIntoANodeThatIsNoFile) {
    const fs::path copy = root_ / "copy.jsonl";
    write_text(copy, "A\nB\n");
    const fs::path elsewhere = root_ / "notes.txt";
    write_text(elsewhere, "the user's notes\n");

    const fs::path link = root_ / "linked.jsonl";
    fs::create_symlink(elsewhere, link);
    auto left = restore_session_file(copy, link);
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_EQ(*left, SessionFileRestore::left_link);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read_text(elsewhere), "the user's notes\n");

    const fs::path fifo = root_ / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto refused = restore_session_file(copy, fifo);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, util::shown_path(fifo) + " is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    // A copy in the backup that is a link is not read through either.
    const fs::path linked_copy = root_ / "linked-copy.jsonl";
    fs::create_symlink(elsewhere, linked_copy);
    const fs::path target = root_ / "rollout.jsonl";
    write_text(target, "X\nC\n");
    EXPECT_EQ(check_session_copy(linked_copy).error().message,
              util::shown_path(linked_copy) + " is a link, not a file");
    auto through = restore_session_file(linked_copy, target);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message, util::shown_path(linked_copy) + " is a link, not a file");
    EXPECT_EQ(read_text(target), "X\nC\n");
    EXPECT_TRUE(check_session_copy(copy));
    EXPECT_TRUE(check_session_copy(root_ / "no-copy.jsonl"));
}

// Codex moves a conversation's file between the two folders when it archives or unarchives it,
// keeping its name: only a file found that way, one and not backed up itself, is taken for it.
TEST_F(SessionRestore, AMovedSessionFileIsFoundUnderItsNameInTheOtherFolderOnly) {
    struct Case {
        const char* name;
        std::vector<std::string> backed_up;
        std::vector<std::string> now;  // the files there now
        const char* asked;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"archived",
         {"sessions/2025/09/30/r-a.jsonl"},
         {"archived_sessions/r-a.jsonl"},
         "sessions/2025/09/30/r-a.jsonl",
         "archived_sessions/r-a.jsonl"},
        {"unarchived",
         {"archived_sessions/r-a.jsonl"},
         {"sessions/2025/10/01/r-a.jsonl"},
         "archived_sessions/r-a.jsonl",
         "sessions/2025/10/01/r-a.jsonl"},
        {"only moved within its folder",
         {"sessions/2025/09/30/r-a.jsonl"},
         {"sessions/2025/10/01/r-a.jsonl"},
         "sessions/2025/09/30/r-a.jsonl",
         std::nullopt},
        {"two of that name",
         {"sessions/2025/09/30/r-a.jsonl"},
         {"archived_sessions/r-a.jsonl", "archived_sessions/old/r-a.jsonl"},
         "sessions/2025/09/30/r-a.jsonl",
         std::nullopt},
        {"one the backup holds itself",
         {"sessions/2025/09/30/r-a.jsonl", "archived_sessions/r-a.jsonl"},
         {"archived_sessions/r-a.jsonl"},
         "sessions/2025/09/30/r-a.jsonl",
         std::nullopt},
        {"another name",
         {"sessions/2025/09/30/r-a.jsonl"},
         {"archived_sessions/r-b.jsonl"},
         "sessions/2025/09/30/r-a.jsonl",
         std::nullopt},
        {"outside the two folders",
         {"notes/r-a.jsonl"},
         {"archived_sessions/r-a.jsonl"},
         "notes/r-a.jsonl",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = root_ / "home";
        fs::remove_all(home);
        for (const std::string& file : c.now) write_text(home / file, "{}\n");
        MovedSessionFiles moved(home, c.backed_up);
        const std::optional<fs::path> found = moved.now_at(c.asked);
        EXPECT_EQ(found, c.found ? std::optional<fs::path>(home / *c.found) : std::nullopt);
    }

    // A FIFO under that name is no file Codex moved.
    const fs::path home = root_ / "fifo-home";
    fs::create_directories(home / "archived_sessions");
    ASSERT_EQ(::mkfifo((home / "archived_sessions/r-a.jsonl").c_str(), 0600), 0);
    MovedSessionFiles moved(home, {"sessions/2025/09/30/r-a.jsonl"});
    EXPECT_EQ(moved.now_at("sessions/2025/09/30/r-a.jsonl"), std::nullopt);
}

}  // namespace
}  // namespace varnel::codex_sync
