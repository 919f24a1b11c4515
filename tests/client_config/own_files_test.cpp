// The program's own files beside a client's: the lock every writer takes is opened only as a
// regular file, and the backups folder only as a folder; what else stands there is named and
// left as it is.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "clients/backups.hpp"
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

TEST(OwnFilesTest, ALinkOrAFolderAtTheLockIsNamed) {
    ::varnel::testing::TempHome home;
    const fs::path notes = home.root() / "notes.txt";
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> arrange;
        const char* says;
    };
    const Case cases[] = {
        {"a link to the user's notes",
         [&](const fs::path& lock) {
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
        fs::remove_all(lock, ignored);
        fs::create_directories(lock.parent_path());
        if (!c.arrange(lock)) continue;
        struct stat laid {};
        ASSERT_EQ(::lstat(lock.c_str(), &laid), 0);

        base::Result<ClientWriteLock> refused = lock_client_writes(std::chrono::milliseconds(0));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(base::error_code_text(refused.error().code), "toolOperationFailed");
        EXPECT_EQ(refused.error().message,
                  "~/.config/cloud.tessaro.varnelai/client-write.lock" + std::string(c.says));
        struct stat now {};
        ASSERT_EQ(::lstat(lock.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, laid.st_ino);
        if (fs::exists(notes)) {
            EXPECT_EQ(read_text(notes), "my own notes\n");
        }
    }
}

// The settings folder's backups folder as something else: the backup names it and what it is.
TEST(OwnFilesTest, ABackupsFolderThatIsNoFolderIsNamed) {
    ::varnel::testing::TempHome home;
    const std::pair<const char*, std::pair<NodeKind, const char*>> kinds[] = {
        {"a FIFO", {NodeKind::fifo, " is a FIFO, not a folder"}},
        {"a socket", {NodeKind::socket, " is a socket, not a folder"}},
    };
    const fs::path config = home.root() / ".codex/config.toml";
    write_text(config, "model = \"x\"\n");
    for (const auto& [kind, made] : kinds) {
        SCOPED_TRACE(kind);
        const fs::path backups = config_backups_dir();
        std::error_code ignored;
        fs::remove_all(backups, ignored);
        fs::create_directories(backups.parent_path());
        ASSERT_TRUE(make_special_node(backups, made.first));
        base::Result<BackupManifest> refused = create_config_backup("codex-desktop", {config}, "pre-apply");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message,
                  "~/.config/cloud.tessaro.varnelai/backups" + std::string(made.second));
        EXPECT_EQ(fs::symlink_status(backups).type(), ::varnel::testing::expected_type(made.first));
    }
    fs::remove(config_backups_dir());
    write_text(config_backups_dir(), "");
    base::Result<BackupManifest> refused = create_config_backup("codex-desktop", {config}, "pre-apply");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "~/.config/cloud.tessaro.varnelai/backups is a file, not a folder");
}

}  // namespace
}  // namespace varnel::clients
