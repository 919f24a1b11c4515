// The history sync's lock file through the sync command: whatever stands at its path (a link to a
// user's notes, a device, a FIFO, a file holding anything) is never written through, waited on or
// echoed; only a process id is ever shown as the lock's holder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/sync_operation.hpp"
#include "support/special_nodes.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using ::varnel::testing::make_special_node;
using ::varnel::testing::NodeKind;

// The config names "morvale" while the one database row and the one session file name "openai", so
// a sync that gets past the lock has something to change.
class SyncLockFileTest : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}});
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        // The tests lay links and FIFOs at the lock's path before a sync has run, and neither call
        // makes missing parent folders.
        fs::create_directories(lock_path().parent_path());
        fs::create_directories(root_ / "elsewhere");
    }

    fs::path lock_path() const { return root_ / ".codex/tmp/provider-sync.lock"; }

    app::Reply sync() { return call("sync_codex_history", nlohmann::json::object()); }
};

// Each case lays one node at the lock's path, notes its inode and mode, runs a sync that must be
// refused, and compares the node afterwards.
TEST_F(SyncLockFileTest, WhatIsNoRegularFileAtTheLockIsNamedAndLeftAsItIs) {
    const fs::path notes = root_ / "elsewhere/notes.txt";
    const std::string notes_text = "process my own notes: the key is under the mat\n";
    struct Case {
        const char* name;
        std::function<bool()> arrange;  // false: cannot be made here
        const char* says;
    };
    const Case cases[] = {
        {"a link to the user's notes",
         [&] {
             write_text(notes, notes_text);
             fs::create_symlink(notes, lock_path());
             return true;
         },
         " is a link, not a file"},
        {"a link to a zero device",
         [&] {
             // Making a device node usually needs privileges: where it fails, the case returns
             // false and the loop skips it.
             if (!make_special_node(root_ / "elsewhere/zero", NodeKind::null_device)) return false;
             fs::create_symlink(root_ / "elsewhere/zero", lock_path());
             return true;
         },
         " is a link, not a file"},
        {"a FIFO", [&] { return make_special_node(lock_path(), NodeKind::fifo); }, " is not a regular file"},
        {"a folder", [&] { return make_special_node(lock_path(), NodeKind::folder); },
         " is a folder, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // remove_all takes away a link itself, not what it points to, so the notes go with their
        // own folder below.
        fs::remove_all(lock_path(), ignored);
        fs::remove_all(root_ / "elsewhere", ignored);
        fs::create_directories(root_ / "elsewhere");
        if (!c.arrange()) continue;
        struct stat laid {};
        // lstat describes the link itself; stat would follow it and report the inode of the notes
        // or the device.
        ASSERT_EQ(::lstat(lock_path().c_str(), &laid), 0);

        const app::Reply refused = sync();
        ASSERT_FALSE(refused.resolved()) << refused.value().dump();
        EXPECT_EQ(refused.value()["message"],
                  std::string("Provider sync lock is unavailable: ~/.codex/tmp/provider-sync.lock") + c.says);

        struct stat now {};
        ASSERT_EQ(::lstat(lock_path().c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, laid.st_ino) << "the very node is still there";
        EXPECT_EQ(now.st_mode, laid.st_mode);
        // Only the first case writes the notes: for the others the folder was emptied, and there
        // is no text to compare.
        if (fs::exists(notes)) {
            EXPECT_EQ(read_text(notes), notes_text);
        }
        // The word is both in the link target's name and in its text, so one search catches either
        // being echoed.
        EXPECT_EQ(refused.value().dump().find("notes"), std::string::npos);
    }
}

TEST_F(SyncLockFileTest, OnlyAProcessIdIsShownAsTheHolder) {
    struct Case {
        const char* name;
        std::string held;
        std::string holder;
    };
    // The NUL case gives a count because a plain literal would end at its first NUL. The 30-digit
    // number is beyond even a 64-bit integer, so it cannot be read as a process id.
    const Case cases[] = {
        {"a process id", "4242\n", "4242"},
        {"the user's text", "process my own notes\n", "unknown"},
        {"NUL bytes", std::string(600, '\0'), "unknown"},
        {"a number too long for a process id", "123456789012345678901234567890\n", "unknown"},
        {"a negative number", "-1\n", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(lock_path(), c.held);

        // Held by a live run: refused, naming the holder only when it is a process id.
        {
            // flock belongs to the open file description, not to the process, so this descriptor
            // stands in for another live run even against a sync in this same process.
            const int fd = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
            // The sync has to run before the close, which gives up the lock. The reply is checked
            // only after it, since a failing ASSERT returns at once and would leave the descriptor
            // open.
            const app::Reply refused = sync();
            ::close(fd);
            ASSERT_FALSE(refused.resolved());
            EXPECT_EQ(refused.value()["message"],
                      "Provider sync lock is unavailable: another history sync is running (process " +
                          c.holder + ")");
        }

        // Left by a run that died: taken over, with the same words for its holder.
        const app::Reply taken = sync();
        ASSERT_TRUE(taken.resolved()) << taken.value().dump();
        const nlohmann::json& warnings = taken.value()["warnings"];
        // Indexing a const JSON array past its end is undefined, so an empty list has to stop the
        // test here.
        ASSERT_FALSE(warnings.empty());
        // The file is not written again after the refusal, so "4242" can be named here only if the
        // refused run left the text in place.
        EXPECT_EQ(warnings[0],
                  "took over the lock of a sync that stopped without finishing (process " + c.holder + ")");
        const std::string answer = taken.value().dump();
        EXPECT_EQ(answer.find("notes"), std::string::npos);
        EXPECT_EQ(answer.find("\\u0000"), std::string::npos);
        // symlink_status does not follow links, so even a dangling link left at the path would
        // count as still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock_path()))) << "removed at the end of the run";
    }
}

// A FIFO takes the place of one folder at a time; only the lock's own folder is reported with the
// lock's prefix.
TEST_F(SyncLockFileTest, AFolderOfTheLockOrOfTheBackupsThatIsNoFolderIsNamed) {
    struct Case {
        fs::path folder;
        std::string says;
    };
    const Case cases[] = {
        {root_ / ".codex/tmp", "Provider sync lock is unavailable: ~/.codex/tmp is a FIFO, not a folder"},
        {root_ / ".codex/backups_state", "~/.codex/backups_state is a FIFO, not a folder"},
        {root_ / ".codex/backups_state/provider-sync",
         "~/.codex/backups_state/provider-sync is a FIFO, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        std::error_code ignored;
        // Both trees go each round: the FIFO the second case leaves at backups_state would
        // otherwise stand where the third needs a real folder.
        for (const char* name : {"tmp", "backups_state"}) fs::remove_all(root_ / ".codex" / name, ignored);
        fs::create_directories(c.folder.parent_path());
        ASSERT_TRUE(make_special_node(c.folder, NodeKind::fifo));

        const app::Reply refused = sync();
        ASSERT_FALSE(refused.resolved()) << refused.value().dump();
        EXPECT_EQ(refused.value()["message"], c.says);
        EXPECT_EQ(fs::symlink_status(c.folder).type(), fs::file_type::fifo);
    }
}

}  // namespace
}  // namespace varnel::codex_sync
