// One session file put back from a backup's copy: the copy's first line, the live file's later
// lines, whatever their line endings; a file that is gone comes back whole; a link, a FIFO or a
// copy that is a link is never written through.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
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
        {"a copy without a first line", "", "X\nC\n", "X\nC\n"},
        {"the first line already the copy's", "A\nB\n", "A\nB\nC\n", "A\nB\nC\n"},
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
        EXPECT_EQ(*restored, SessionFileRestore::restored);
        EXPECT_EQ(read_text(target), c.expected);
        EXPECT_EQ(::varnel::testing::permissions_of(target),
                  c.live ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read
                         : fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(fs::exists(target.string() + ".history-restore-tmp"));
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

}  // namespace
}  // namespace varnel::codex_sync
