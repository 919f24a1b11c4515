#include "util/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/test_files.hpp"
#include "temp_folder.hpp"

namespace varnel::util {
namespace {

using testing::mode_of;
using testing::TempFolder;
using testing::Umask;
using ::varnel::testing::write_text;

TEST(FileIoTest, CreatesEveryMissingFolderPrivate) {
    TempFolder folder;
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        Umask umask(mask);
        auto base = folder.path() / ("mask" + std::to_string(mask));
        auto deep = base / "a" / "b";
        ASSERT_TRUE(create_private_dir(deep));
        EXPECT_TRUE(std::filesystem::is_directory(deep));
        EXPECT_EQ(mode_of(base), 0700u);
        EXPECT_EQ(mode_of(base / "a"), 0700u);
        EXPECT_EQ(mode_of(deep), 0700u);
    }
}

TEST(FileIoTest, ExistingFoldersAreLeftAsTheyAre) {
    TempFolder folder;
    auto shared = folder.path() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(0755));
    ASSERT_TRUE(create_private_dir(shared / "own/"));
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "own"), 0700u);
    EXPECT_TRUE(create_private_dir(shared / "own"));  // again: nothing to do
}

TEST(FileIoTest, AFileInThePathFails) {
    TempFolder folder;
    write_text(folder.path() / "file", "x");
    for (auto path : {folder.path() / "file", folder.path() / "file" / "below"}) {
        auto result = create_private_dir(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    }
}

TEST(FileIoTest, LimitedReadAcceptsUpToTheLimit) {
    TempFolder folder;
    auto file = folder.path() / "model-sync.json";
    write_text(file, std::string(4096, 'a'));
    struct Case {
        std::uintmax_t limit;
        bool read;
    };
    for (Case c : {Case{4096, true}, Case{4097, true}, Case{4095, false}, Case{0, false}}) {
        auto result = read_file_limited(file, c.limit);
        ASSERT_TRUE(result) << c.limit;
        EXPECT_EQ(result->has_value(), c.read) << c.limit;
        if (c.read) {
            EXPECT_EQ(**result, std::string(4096, 'a'));
        }
    }
    write_text(file, "");
    auto empty = read_file_limited(file, 0);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ(**empty, "");
}

TEST(FileIoTest, LimitedReadOfAStreamStopsAtTheLimit) {
    // /proc files report size 0 and hold more than a few bytes.
    auto result = read_file_limited("/proc/self/status", 8);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

TEST(FileIoTest, ReadFailuresAreToolOperationErrors) {
    TempFolder folder;
    auto missing = read_file_limited(folder.path() / "missing", 10);
    ASSERT_FALSE(missing);
    EXPECT_EQ(base::error_code_text(missing.error().code), "toolOperationFailed");
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);

    auto folder_read = read_file(folder.path());
    ASSERT_FALSE(folder_read);
    EXPECT_EQ(base::error_code_text(folder_read.error().code), "toolOperationFailed");
}

TEST(FileIoTest, ReadFileReadsEverything) {
    TempFolder folder;
    std::string content(200000, 'z');
    content += "\xFF\x00end";
    write_text(folder.path() / "big", content);
    auto result = read_file(folder.path() / "big");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, content);
}

TEST(FileIoTest, ClientFileReadsTakeOnlyRegularFilesOfBoundedSize) {
    TempFolder folder;
    const auto dir = folder.path();
    write_text(dir / "plain.toml", "model = \"x\"\n");
    std::filesystem::create_symlink(dir / "plain.toml", dir / "linked.toml");
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.toml");
    std::filesystem::create_directory(dir / "folder.toml");
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.toml");
    {
        std::FILE* big = std::fopen((dir / "big.toml").c_str(), "w");
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(big), static_cast<off_t>(max_client_file_bytes + 1)), 0);
        std::fclose(big);
    }
    struct Case {
        const char* name;
        const char* content;  // null: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"plain.toml", "model = \"x\"\n", nullptr},
        {"linked.toml", "model = \"x\"\n", nullptr},
        {"fifo.toml", nullptr, "fifo.toml is not a regular file"},
        {"zero.toml", nullptr, "zero.toml is not a regular file"},
        {"folder.toml", nullptr, "folder.toml is a folder, not a file"},
        {"big.toml", nullptr, "big.toml is larger than 16 MiB"},
        {"dangling.toml", nullptr, "No such file or directory: "},
    };
    for (const Case& c : cases) {
        auto result = read_client_file(dir / c.name);
        if (c.content != nullptr) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, c.content);
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
        EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
        EXPECT_NE(result.error().message.find(c.name), std::string::npos) << result.error().message;
    }
    // Nothing at the path: no file, where a folder on the way is missing or is a file itself.
    for (const char* name : {"missing.toml", "plain.toml/inner.toml"}) {
        auto missing = read_optional_client_file(dir / name);
        ASSERT_TRUE(missing) << name;
        EXPECT_FALSE(missing->has_value()) << name;
        auto present = has_regular_client_file(dir / name);
        ASSERT_TRUE(present) << name;
        EXPECT_FALSE(*present) << name;
    }
    // What a library opens itself (a database) is only looked at, never opened here.
    for (const Case& c : cases) {
        auto present = has_regular_client_file(dir / c.name);
        if (c.content != nullptr || std::string(c.name) == "big.toml") {
            ASSERT_TRUE(present) << c.name;
            EXPECT_TRUE(*present) << c.name;
        } else if (std::string(c.name) == "dangling.toml") {
            ASSERT_TRUE(present) << c.name;
            EXPECT_FALSE(*present) << c.name;
        } else {
            ASSERT_FALSE(present) << c.name;
            EXPECT_NE(present.error().message.find(c.error), std::string::npos) << present.error().message;
        }
    }
}

}  // namespace
}  // namespace varnel::util
