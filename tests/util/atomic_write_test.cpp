#include "util/atomic_write.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>

#include "temp_folder.hpp"

namespace varnel::util {
namespace {

using testing::mode_of;
using testing::read_whole;
using testing::TempFolder;
using testing::Umask;
using testing::write_whole;

std::size_t entries_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

TEST(AtomicWriteTest, NewFileGetsContentAndPrivateMode) {
    TempFolder folder;
    Umask umask(0);  // the mode must not depend on the umask
    auto target = folder.path() / "settings.json";
    ASSERT_TRUE(atomic_write(target, "{\"a\": 1}"));
    EXPECT_EQ(read_whole(target), "{\"a\": 1}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries_in(folder.path()), 1u);  // no temporary file left

    auto other = folder.path() / "other";
    ASSERT_TRUE(atomic_write(other, "", 0640));
    EXPECT_EQ(read_whole(other), "");
    EXPECT_EQ(mode_of(other), 0640u);
}

TEST(AtomicWriteTest, ExistingFileIsReplacedWholeAndKeepsItsMode) {
    TempFolder folder;
    Umask umask(077);
    auto target = folder.path() / "config.toml";
    write_whole(target, "a much longer old content\n");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    ASSERT_TRUE(atomic_write(target, "new"));
    EXPECT_EQ(read_whole(target), "new");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

TEST(AtomicWriteTest, MissingFolderFailsAsToolOperation) {
    TempFolder folder;
    auto result = atomic_write(folder.path() / "missing" / "file.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    EXPECT_NE(result.error().message.find("(os error 2)"), std::string::npos) << result.error().message;
    EXPECT_FALSE(result.error().retryable);
}

TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
    TempFolder folder;
    auto target = folder.path() / "taken";
    std::filesystem::create_directory(target);
    write_whole(target / "inside", "kept");
    auto result = atomic_write(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    EXPECT_EQ(entries_in(folder.path()), 1u);
    EXPECT_EQ(read_whole(target / "inside"), "kept");
}

TEST(AtomicWriteTest, FailedWriteLeavesTheOldFileWhole) {
    TempFolder folder;
    auto target = folder.path() / "endpoints.json";
    write_whole(target, "old content");

    // A file size limit makes the write itself fail part-way.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto result = atomic_write(target, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    EXPECT_EQ(read_whole(target), "old content");
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

}  // namespace
}  // namespace varnel::util
