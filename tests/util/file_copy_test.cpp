// A copy is made whole or not at all: by the kernel where it can, by a loop of our own where the
// kernel will not, only from a regular file, and never leaving part of a copy that failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/file_size_limit.hpp"
#include "support/special_nodes.hpp"
#include "support/test_files.hpp"
#include "temp_folder.hpp"
#include "util/file_copy.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempFolder;
using testing::Umask;
using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// Bytes that differ from one 64 KiB piece to the next, so that a piece copied twice or left out
// shows.
std::string numbered_bytes(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes += std::to_string(i) + "\n";
    bytes.resize(size);
    return bytes;
}

// A file of /proc shows a size of 0 and gives its text only to a read, and the kernel will not copy
// it into a file of another file system: both copies fall back to the loop, and only a copy that
// read the file holds its text.
TEST(FileCopyTest, CopiesExactlyWhereverTheKernelCopiesAndWhereItRefuses) {
    TempFolder folder;
    const Umask umask(022);
    const fs::path large = folder.path() / "rollout.jsonl";
    write_text(large, numbered_bytes(3 * 1024 * 1024 + 17));
    const fs::path empty = folder.path() / "empty.jsonl";
    write_text(empty, "");
    const std::string proc_text = read_text("/proc/self/mountinfo");
    ASSERT_FALSE(proc_text.empty());
    ASSERT_EQ(fs::file_size("/proc/self/mountinfo"), 0u);

    struct Case {
        const char* name;
        fs::path source;
        std::string content;
        CopyDurability durability;
    };
    const Case cases[] = {
        {"a large file, flushed", large, read_text(large), CopyDurability::flushed},
        {"a large file, deferred", large, read_text(large), CopyDurability::deferred},
        {"an empty file", empty, "", CopyDurability::deferred},
        {"a file of /proc", "/proc/self/mountinfo", proc_text, CopyDurability::deferred},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = folder.path() / "copy";
        fs::remove(copy);
        const base::Status copied = copy_file_to_new(c.source, copy, 0640, SourceLinks::refuse, c.durability);
        ASSERT_TRUE(copied.ok()) << copied.error().message;
        EXPECT_EQ(read_text(copy), c.content);
        EXPECT_EQ(mode_of(copy), 0640u) << "the umask does not change the mode";
    }
}

// Under a file size limit (its signal ignored, as the program does at start-up) the kernel's copy
// stops at the limit: the failure names the copy, and no part of it is left; an earlier copy that
// was being replaced stays as it was.
TEST(FileCopyTest, ACopyCutShortByAFileSizeLimitNamesTheCopyAndLeavesNothing) {
    TempFolder folder;
    const fs::path source = folder.path() / "state_5.sqlite";
    write_text(source, numbered_bytes(1024 * 1024));
    const fs::path copy = folder.path() / "db" / "state_5.sqlite";
    fs::create_directories(copy.parent_path());
    const fs::path target = folder.path() / "global-state.json";
    write_text(target, "{}\n");

    base::Status to_new;
    base::Status replaced;
    {
        const ::varnel::testing::FileSizeLimit limit(64 * 1024);
        to_new = copy_file_to_new(source, copy, 0600, SourceLinks::refuse, CopyDurability::deferred);
        replaced = replace_with_copy(source, target, std::nullopt, SourceLinks::refuse);
    }
    ASSERT_FALSE(to_new.ok());
    EXPECT_EQ(to_new.error().message, "File too large: " + shown_path(copy));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().message, "File too large: " + shown_path(target));
    EXPECT_EQ(read_text(target), "{}\n");
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
        EXPECT_TRUE(entry.path() == source || entry.path() == target || entry.path() == copy.parent_path())
            << entry.path() << " is left";
    }
}

// Only a regular file is copied, a link at the source only when links are followed, and nothing
// waits on a FIFO. What is refused is named, and no copy is made; a copy already there stays.
TEST(FileCopyTest, OnlyARegularFileIsCopiedAndNothingIsLeftOfARefusal) {
    TempFolder folder;
    const fs::path nodes = folder.path() / "nodes";
    const fs::path copy = folder.path() / "copy";
    for (const ::varnel::testing::SpecialNodeCase& c : ::varnel::testing::special_node_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder.path() / "source";
        if (!::varnel::testing::lay_out_special_node(source, c, nodes)) continue;
        const base::Status copied = copy_file_to_new(source, copy, 0600, SourceLinks::follow);
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error().message, shown_path(source) + c.says);
        EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    }

    const fs::path file = folder.path() / "rollout.jsonl";
    write_text(file, "{\"type\":\"session_meta\"}\n");
    const fs::path link = folder.path() / "linked.jsonl";
    fs::create_symlink(file, link);
    const base::Status through_link = copy_file_to_new(link, copy, 0600, SourceLinks::refuse);
    ASSERT_FALSE(through_link.ok());
    EXPECT_EQ(through_link.error().message, shown_path(link) + " is a link, not a file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));

    write_text(copy, "earlier\n");
    const base::Status over_existing = copy_file_to_new(file, copy, 0600, SourceLinks::refuse);
    ASSERT_FALSE(over_existing.ok());
    EXPECT_EQ(over_existing.error().message, "File exists: " + shown_path(copy));
    EXPECT_EQ(read_text(copy), "earlier\n");
}

// Deferred copies go to the disk together; a folder of the set that is gone is named.
TEST(FileCopyTest, DeferredCopiesAreMadeDurableTogether) {
    TempFolder folder;
    const fs::path backup = folder.path() / ".partial-restore-1";
    fs::create_directories(backup / "session-files");
    base::Result<DeferredCopies> copies = DeferredCopies::begin(backup);
    ASSERT_TRUE(copies.ok()) << copies.error().message;
    const fs::path source = folder.path() / "rollout.jsonl";
    write_text(source, numbered_bytes(200 * 1024));
    ASSERT_TRUE(copy_file_to_new(source, backup / "session-files" / "rollout.jsonl", 0600,
                                 SourceLinks::refuse, CopyDurability::deferred)
                    .ok());
    const base::Status durable = copies->make_durable({backup, backup / "session-files"});
    EXPECT_TRUE(durable.ok()) << durable.error().message;

    const base::Status gone = copies->make_durable({backup, backup / "db"});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, "No such file or directory: " + shown_path(backup / "db"));

    const base::Result<DeferredCopies> missing = DeferredCopies::begin(folder.path() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory: " + shown_path(folder.path() / "none"));
}

}  // namespace
}  // namespace varnel::util
