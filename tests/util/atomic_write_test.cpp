#include "util/atomic_write.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/special_nodes.hpp"
#include "support/test_files.hpp"
#include "temp_folder.hpp"

namespace varnel::util {
namespace {

using testing::mode_of;
using testing::TempFolder;
using testing::Umask;
using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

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
    EXPECT_EQ(read_text(target), "{\"a\": 1}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries_in(folder.path()), 1u);  // no temporary file left

    auto other = folder.path() / "other";
    ASSERT_TRUE(atomic_write(other, "", 0640));
    EXPECT_EQ(read_text(other), "");
    EXPECT_EQ(mode_of(other), 0640u);
}

TEST(AtomicWriteTest, ExistingFileIsReplacedWholeAndKeepsItsMode) {
    TempFolder folder;
    Umask umask(077);
    auto target = folder.path() / "config.toml";
    write_text(target, "a much longer old content\n");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    ASSERT_TRUE(atomic_write(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

// A rename over a FIFO, a device or a socket would replace a node that is no file of anyone's.
TEST(AtomicWriteTest, OnlyARegularFileOrNothingIsReplaced) {
    for (const auto& c : ::varnel::testing::special_node_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto target = folder.path() / "config.toml";
        if (!::varnel::testing::lay_out_special_node(target, c, folder.path() / "nodes")) continue;
        for (const bool keep_mode : {true, false}) {
            base::Status written =
                keep_mode ? atomic_write(target, "new") : atomic_write_with_mode(target, "new", 0600);
            ASSERT_FALSE(written.ok());
            EXPECT_EQ(written.error().message, target.string() + c.says);
            EXPECT_EQ(::varnel::testing::node_type(target), ::varnel::testing::expected_type(c.kind));
        }
        const std::size_t left = entries_in(folder.path());
        EXPECT_EQ(left, c.through_link ? 2u : 1u) << "no temporary file left";
        EXPECT_FALSE(check_writable_target(target).ok());
    }
    TempFolder folder;
    EXPECT_TRUE(check_writable_target(folder.path() / "missing").ok());
    write_text(folder.path() / "file", "x");
    EXPECT_TRUE(check_writable_target(folder.path() / "file").ok());
}

TEST(AtomicWriteTest, MissingFolderFailsAsToolOperation) {
    TempFolder folder;
    auto result = atomic_write(folder.path() / "missing" / "file.json", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    // The system's text, then the file it could not write.
    EXPECT_TRUE(result.error().message.starts_with("No such file or directory: ")) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with("/missing/file.json")) << result.error().message;
    EXPECT_FALSE(result.error().retryable);
}

TEST(AtomicWriteTest, FailedRenameRemovesTheTemporaryFile) {
    TempFolder folder;
    auto target = folder.path() / "taken";
    std::filesystem::create_directory(target);
    write_text(target / "inside", "kept");
    auto result = atomic_write(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    EXPECT_EQ(entries_in(folder.path()), 1u);
    EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST(AtomicWriteTest, FailedWriteLeavesTheOldFileWhole) {
    TempFolder folder;
    auto target = folder.path() / "endpoints.json";
    write_text(target, "old content");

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
    EXPECT_EQ(read_text(target), "old content");
    EXPECT_EQ(entries_in(folder.path()), 1u);
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    return names;
}

// The last look before the replacement sees the new content complete beside the target, and a
// refusal there leaves the target as it was (also when another writer changed it meanwhile), with
// no temporary file; through a link, the link stays.
TEST(AtomicWriteTest, TheLastLookBeforeTheReplacementCanRefuseIt) {
    TempFolder folder;
    const auto target = folder.path() / "config.toml";
    const auto linked = folder.path() / "linked.toml";
    std::filesystem::create_symlink(target.filename(), linked);
    const std::string content = std::string(256 * 1024, 'n');
    for (const auto& given : {target, linked}) {
        SCOPED_TRACE(given.filename().string());
        write_text(target, "old");
        std::optional<std::string> beside;
        const BeforeReplace other_writer = [&]() -> base::Status {
            for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
                if (entry.path().filename().string().starts_with(".config.toml.tmp-"))
                    beside = read_text(entry.path());
            }
            write_text(target, "written by another program");
            return base::configuration_error("config.toml changed meanwhile");
        };
        base::Status refused = atomic_write(given, content, 0600, other_writer);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "config.toml changed meanwhile");
        EXPECT_EQ(beside, content) << "written whole before the last look";
        EXPECT_EQ(read_text(target), "written by another program");
        EXPECT_TRUE(std::filesystem::is_symlink(linked));
        EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"config.toml", "linked.toml"}));

        ASSERT_TRUE(atomic_write_with_mode(given, content, 0600, [] { return base::Status(); }));
        EXPECT_EQ(read_text(target), content);
    }
}

// A temporary file that a write still holds, as atomic_write holds its own until the rename.
class HeldTemporary {
public:
    explicit HeldTemporary(const std::filesystem::path& file) {
        write_text(file, "in progress");
        fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(fd_, LOCK_EX);
    }
    ~HeldTemporary() { ::close(fd_); }

private:
    int fd_ = -1;
};

// Files that writers killed mid-write left: the next write of the same file removes its own,
// the folder-wide clean-up every one, and neither touches a file a write in progress holds or a
// name of another shape.
TEST(AtomicWriteTest, LeftoversOfInterruptedWritesAreRemoved) {
    TempFolder folder;
    const auto dir = folder.path();
    const std::vector<std::string> leftovers_of_endpoints = {".endpoints.json.tmp-0123456789ab",
                                                             ".endpoints.json.tmp-ffffffffffff"};
    const std::vector<std::string> leftovers_of_others = {".registry.json.tmp-a1b2c3d4e5f6",
                                                          ".endpoints.json.bak.tmp-000000000000"};
    const std::vector<std::string> other_shapes = {
        ".endpoints.json.tmp-0123",          // suffix too short
        ".endpoints.json.tmp-0123456789AB",  // not our digits
        "endpoints.json.tmp-0123456789ab",   // not hidden
        ".tmp-0123456789ab",                 // no name
        "endpoints.json",
    };
    for (const auto& names : {leftovers_of_endpoints, leftovers_of_others, other_shapes}) {
        for (const auto& name : names) write_text(dir / name, "x");
    }
    HeldTemporary held(dir / ".endpoints.json.tmp-00000000beef");

    ASSERT_TRUE(atomic_write(dir / "endpoints.json", "new"));
    std::set<std::string> expected(other_shapes.begin(), other_shapes.end());
    expected.insert(leftovers_of_others.begin(), leftovers_of_others.end());
    expected.insert(".endpoints.json.tmp-00000000beef");
    EXPECT_EQ(names_in(dir), expected);
    EXPECT_EQ(read_text(dir / "endpoints.json"), "new");

    remove_interrupted_writes(dir);
    expected = std::set<std::string>(other_shapes.begin(), other_shapes.end());
    expected.insert(".endpoints.json.tmp-00000000beef");
    EXPECT_EQ(names_in(dir), expected);

    remove_interrupted_writes(dir / "missing");  // nothing to do, nothing fails
}

// Writers of the same file clean up each other's names while they write: none of them may lose
// its temporary file to another's clean-up.
TEST(AtomicWriteTest, ConcurrentWritesOfOneFileAllSucceed) {
    TempFolder folder;
    const auto target = folder.path() / "endpoints.json";
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                if (!atomic_write(target, "writer " + std::to_string(w))) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"endpoints.json"});
    EXPECT_EQ(read_text(target).rfind("writer ", 0), 0u);
}

// Another program's rename at each moment of a checked write: after the last look (the swap finds
// it and puts it back), and again while ours is briefly in place (its first file is kept beside
// the target and named). Nothing another program wrote is gone.
TEST(AtomicWriteTest, ACheckedWriteGivesBackOrKeepsWhatAnotherProgramRenamedInLast) {
    struct Case {
        const char* name;
        bool there_before;
        bool renamed_while_ours_is_in_place;
        std::string left;  // what the target holds at the end
        std::string kept;  // what the ".replaced" file holds, if one is named
        bool took_back;
    };
    const std::vector<Case> cases = {
        {"renamed after the look", true, false, "theirs\n", "", true},
        {"created after the look", false, false, "theirs\n", "", true},
        {"renamed again while ours is in place", true, true, "theirs again\n", "theirs\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto target = folder.path() / "config.toml";
        const auto writer_temporary = folder.path() / ".writer";
        const auto rename_over = [&](const std::string& text) {
            write_text(writer_temporary, text);
            std::filesystem::rename(writer_temporary, target);
        };
        if (c.there_before) write_text(target, "read\n");
        const BeforeReplace after_the_look = [&]() -> base::Status {
            rename_over("theirs\n");
            return {};
        };
        int checks = 0;
        const ReplacedCheck replaced = [&](const std::filesystem::path& taken_out) -> base::Result<bool> {
            ++checks;
            EXPECT_EQ(read_text(taken_out), "theirs\n");
            EXPECT_EQ(read_text(target), "ours\n");
            if (c.renamed_while_ours_is_in_place) rename_over("theirs again\n");
            return false;
        };
        bool took_back = false;
        const base::Status written =
            atomic_write_checked(target, "ours\n", std::nullopt, 0600, after_the_look, replaced, took_back);
        ASSERT_FALSE(written);
        EXPECT_EQ(took_back, c.took_back);
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(read_text(target), c.left);
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            if (entry.path() != target) kept.push_back(entry.path());
        }
        if (c.kept.empty()) {
            EXPECT_TRUE(kept.empty()) << written.error().message;
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_TRUE(kept[0].string().ends_with(".replaced"));
            EXPECT_EQ(read_text(kept[0]), c.kept);
            EXPECT_NE(written.error().message.find(kept[0].string()), std::string::npos)
                << written.error().message;
        }
    }
}

}  // namespace
}  // namespace varnel::util
