// A folder below another opened step by step: a link at any step is named and never gone through,
// with the kernel's one-call walk (an existing folder) and with the walk of one step at a time that
// makes missing folders.
#include "platform/folder_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderBeneath, ALinkOnTheWayIsNamedAndNeverGoneThrough) {
    varnel::testing::TempHome temp;
    const fs::path root = temp.root() / "home";
    const fs::path outside = temp.root() / "dotfiles";
    fs::create_directories(root / "sessions/2025/09/30");
    fs::create_directories(outside / "01");
    fs::create_symlink(outside / "01", root / "sessions/2025/10");
    fs::create_symlink(outside, root / "linked");
    varnel::testing::write_text(root / "sessions/file", "not a folder\n");
    util::OpenFile opened_root(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(opened_root.get(), 0);

    struct Case {
        const char* relative;
        int error;         // 0 when opened
        const char* link;  // the link named with ELOOP
    };
    for (const bool create : {false, true}) {
        for (const Case& c : {Case{"sessions/2025/09/30", 0, ""}, Case{"", 0, ""},
                              Case{"sessions/2025/10", ELOOP, "sessions/2025/10"},
                              Case{"sessions/2025/10/02", ELOOP, "sessions/2025/10"},
                              Case{"linked/01", ELOOP, "linked"}, Case{"sessions/file/x", ENOTDIR, ""},
                              Case{"sessions/../sessions", EXDEV, ""}, Case{"/etc", EXDEV, ""}}) {
            SCOPED_TRACE(std::string(c.relative) + (create ? ", creating" : ""));
            const FolderBeneath folder = open_folder_beneath(opened_root.get(), c.relative, create);
            EXPECT_EQ(folder.error, c.error);
            EXPECT_EQ(folder.folder.get() >= 0, c.error == 0);
            EXPECT_EQ(folder.link, fs::path(c.link));
            if (c.error != 0) continue;
            struct stat opened {};
            struct stat expected {};
            ASSERT_EQ(::fstat(folder.folder.get(), &opened), 0);
            ASSERT_EQ(::stat((root / c.relative).c_str(), &expected), 0);
            EXPECT_EQ(opened.st_ino, expected.st_ino) << "the folder itself";
        }
    }
    EXPECT_TRUE(fs::is_empty(outside / "01")) << "nothing made through a link";

    // Missing folders: made only when asked, mode 0700.
    EXPECT_EQ(open_folder_beneath(opened_root.get(), "archived_sessions/a").error, ENOENT);
    const FolderBeneath made = open_folder_beneath(opened_root.get(), "archived_sessions/a", true);
    ASSERT_GE(made.folder.get(), 0) << made.error;
    EXPECT_EQ(fs::status(root / "archived_sessions/a").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace varnel::platform
