// The lock every writer of a client's files takes is opened only as a regular file of the
// program's own: what else stands at its path is named and left as it is.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "clients/client_write_lock.hpp"
#include "support/special_nodes.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::clients {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::make_special_node;
using ::varnel::testing::NodeKind;
using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// Each case lays something other than a regular file at the lock path, asks for the lock, then
// checks the message and that the same node is still there.
TEST(ClientWriteLockFileTest, ALinkOrAFolderAtTheLockIsNamed) {
    ::varnel::testing::TempHome home;
    const fs::path notes = home.root() / "notes.txt";
    struct Case {
        const char* name;
        // Returns false when the node could not be made, and the case is then skipped.
        std::function<bool(const fs::path&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"a link to the user's notes",
         [&](const fs::path& lock) {
             // The target exists before the link does, so an open that followed the link would
             // reach the user's text.
             write_text(notes, "my own notes\n");
             fs::create_symlink(notes, lock);
             return true;
         },
         " is a link, not a file"},
        {"a link that loops",
         [](const fs::path& lock) {
             fs::create_symlink(lock, lock);
             return true;
         },
         " is a link, not a file"},
        {"a folder", [](const fs::path& lock) { return make_special_node(lock, NodeKind::folder); },
         " is a folder, not a file"},
        {"a FIFO", [](const fs::path& lock) { return make_special_node(lock, NodeKind::fifo); },
         " is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path lock = client_write_lock_path();
        std::error_code ignored;
        // Clears the node of the previous case. A link is removed itself, not its target, so the
        // notes outlive their case.
        fs::remove_all(lock, ignored);
        fs::create_directories(lock.parent_path());
        if (!c.arrange(lock)) continue;
        struct stat laid {};
        // `lstat` describes the link itself; `stat` would report the notes' inode, or fail on the
        // loop.
        ASSERT_EQ(::lstat(lock.c_str(), &laid), 0);

        base::Result<ClientWriteLock> refused = lock_client_writes(std::chrono::milliseconds(0));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(base::error_code_text(refused.error().code), "toolOperationFailed");
        EXPECT_EQ(refused.error().message,
                  "~/.config/cloud.tessaro.varnelai/client-write.lock" + std::string(c.says));
        struct stat now {};
        ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
        // The same inode number shows that the node was not replaced by a new file.
        EXPECT_EQ(now.st_ino, laid.st_ino);
        if (fs::exists(notes)) {
            EXPECT_EQ(read_text(notes), "my own notes\n");
        }
    }
}

}  // namespace
}  // namespace varnel::clients
