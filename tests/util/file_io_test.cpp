/*
 * Checks the making of private folders and the reading of files against real nodes laid out in a
 * temporary folder. The folder tests look at modes, at folders already there and at what blocks a
 * path. Most reading tests share one set of odd nodes and one table of expected answers, and each
 * states where its reader departs from that table, as with a file that is too large or a record
 * moved aside. The nodes are laid out afresh for each test, because reading an own record can
 * rename them.
 */
#include "util/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "support/special_nodes.hpp"
#include "support/test_files.hpp"
#include "temp_folder.hpp"

namespace varnel::util {
namespace {

using testing::mode_of;
using testing::TempFolder;
using testing::Umask;
using ::varnel::testing::write_text;

// Three umasks show that the mode does not come from the umask: a plain 0777 under 022 would end
// as 0755, not 0700. The parents made on the way are held to the same mode as the last folder.
TEST(FileIoTest, CreatesEveryMissingFolderPrivate) {
    TempFolder folder;
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        Umask umask(mask);
        // A base of its own for each mask, so that all three levels are missing every time. The
        // number is printed in decimal: 022 gives "mask18" and 077 gives "mask63".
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
    // Set outright, since the mode from create_directory depends on the umask the test runs under.
    std::filesystem::permissions(shared, std::filesystem::perms(0755));
    // With the trailing slash the path's last component is empty; "own" must still be made, and
    // made private.
    ASSERT_TRUE(create_private_dir(shared / "own/"));
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "own"), 0700u);
    EXPECT_TRUE(create_private_dir(shared / "own"));  // again: nothing to do
}

TEST(FileIoTest, AFileInThePathFails) {
    TempFolder folder;
    write_text(folder.path() / "file", "x");
    // First the file is itself the wanted folder, then it is a parent of it. Neither can become a
    // folder, and both must come back as a failure.
    for (auto path : {folder.path() / "file", folder.path() / "file" / "below"}) {
        auto result = create_private_dir(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
    }
}

// What stands where a folder should be, itself or as one of its parents, is named with what it is.
TEST(FileIoTest, WhatStandsWhereAFolderShouldBeIsNamed) {
    using ::varnel::testing::make_special_node;
    using ::varnel::testing::NodeKind;
    // One kind of node put where the folder "backups" should be, with the words the message must
    // end in.
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> make;  // false: cannot here
        const char* says;
    };
    const Case cases[] = {
        {"a file",
         [](const std::filesystem::path& path) {
             write_text(path, "x");
             return true;
         },
         " is a file, not a folder"},
        {"a FIFO", [](const std::filesystem::path& path) { return make_special_node(path, NodeKind::fifo); },
         " is a FIFO, not a folder"},
        {"a device",
         [](const std::filesystem::path& path) { return make_special_node(path, NodeKind::null_device); },
         " is a device, not a folder"},
        {"a socket",
         [](const std::filesystem::path& path) { return make_special_node(path, NodeKind::socket); },
         " is a socket, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that the name "backups" is free for the next node.
        TempFolder folder;
        const std::filesystem::path backups = folder.path() / "backups";
        // A kind of node that cannot be made here skips its row instead of failing the test.
        if (!c.make(backups)) continue;
        // The node itself, then one and two levels below it. The message must name the node that
        // blocks the path, not the path asked for, so the expected text is the same for all three.
        for (const auto& wanted : {backups, backups / "provider-sync", backups / "provider-sync" / "x"}) {
            auto result = create_private_dir(wanted);
            ASSERT_FALSE(result) << wanted;
            EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
            EXPECT_EQ(result.error().message, backups.string() + c.says);
        }
        EXPECT_FALSE(std::filesystem::is_directory(backups)) << "left as it was";
    }
}

// The limit is inclusive: 4096 bytes pass a limit of 4096 and not one of 4095. Too large is not a
// failure here but a good result without a value, which is why the result and the optional inside
// it are checked apart.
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
    // Zero bytes fit a limit of 0, so the answer is an empty text, not the missing value that the
    // 4096 bytes got at the same limit.
    auto empty = read_file_limited(file, 0);
    ASSERT_TRUE(empty && empty->has_value());
    EXPECT_EQ(**empty, "");
}

// A check of the reported size alone would let this file through, as 0 is below 8; only counting
// the bytes as they are read finds that it goes past the limit.
TEST(FileIoTest, LimitedReadOfAStreamStopsAtTheLimit) {
    // /proc files report size 0 and hold more than a few bytes.
    auto result = read_file_limited("/proc/self/status", 8);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
}

TEST(FileIoTest, ReadFileReadsEverythingUpToItsLimit) {
    TempFolder folder;
    std::string content(200000, 'z');
    // The length is given because the tail holds a zero byte, at which a plain C string would end.
    // With the 0xFF byte it shows that the content is taken as bytes, 200005 in all.
    content += std::string("\xFF\x00end", 5);
    write_text(folder.path() / "big", content);
    auto result = read_file(folder.path() / "big");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, content);
    auto small = read_file(folder.path() / "big", 64 * 1024);
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().message.find("big is larger than 64 KiB"), std::string::npos)
        << small.error().message;
    // A limit of 65536 is told as "64 KiB"; 1000 is no whole number of KiB and is told in bytes.
    auto odd = read_file(folder.path() / "big", 1000);
    ASSERT_FALSE(odd);
    EXPECT_NE(odd.error().message.find("big is larger than 1000 bytes"), std::string::npos)
        << odd.error().message;
}

// A folder of every kind of node a home can hold where a file should be.
struct OddFiles {
    TempFolder folder;
    // Must stay below the folder: members are initialised in the order they are declared, and this
    // one reads the folder's path.
    std::filesystem::path dir = folder.path();

    // Uses EXPECT throughout, since an ASSERT returns from its function and cannot be used in a
    // constructor.
    OddFiles() {
        write_text(dir / "plain.json", "{\"a\":1}\n");
        std::filesystem::create_symlink(dir / "plain.json", dir / "linked.json");
        // Nobody opens the writing end, so a reader that opened this with a plain blocking open
        // would hang the test.
        EXPECT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
        // Read only: nothing is ever written through this link.
        std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
        std::filesystem::create_directory(dir / "folder.json");
        std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.json");
        std::FILE* big = std::fopen((dir / "big.json").c_str(), "w");
        EXPECT_NE(big, nullptr);
        // Sets the size to one byte over the limit without writing any content, so the file is
        // cheap to make.
        EXPECT_EQ(::ftruncate(::fileno(big), static_cast<off_t>(max_record_bytes + 1)), 0);
        std::fclose(big);
    }
};

struct ReadCase {
    // Serves as the path below the fixture's folder and as the text a failure message must
    // contain.
    const char* name;
    const char* content;  // null: refused with `error`, or no file for `error` null
    const char* error;
};

// The last three rows have neither content nor error: a dangling link, a missing name and a path
// that leads through a plain file all count as no file.
const ReadCase read_cases[] = {
    {"plain.json", "{\"a\":1}\n", nullptr},
    {"linked.json", "{\"a\":1}\n", nullptr},
    {"fifo.json", nullptr, "fifo.json is not a regular file"},
    {"zero.json", nullptr, "zero.json is not a regular file"},
    {"folder.json", nullptr, "folder.json is a folder, not a file"},
    {"big.json", nullptr, "big.json is larger than 16 MiB"},
    {"dangling.json", nullptr, nullptr},
    {"missing.json", nullptr, nullptr},
    {"plain.json/inner.json", nullptr, nullptr},
};

// Every reader is the one reader: none waits on a FIFO, reads a device or a file beyond its
// limit, and each names the file in what it says.
TEST(FileIoTest, EveryReaderTakesOnlyRegularFilesOfBoundedSize) {
    OddFiles files;
    using Reader = std::function<base::Result<std::optional<std::string>>(const std::filesystem::path&)>;
    // Gives a reader that returns a plain text the shape of the optional ones, so that one loop
    // can run all four. A failure is passed on unchanged, and a text always becomes a value.
    const auto required = [](auto read) -> Reader {
        return [read](const std::filesystem::path& path) -> base::Result<std::optional<std::string>> {
            base::Result<std::string> text = read(path);
            if (!text) return std::move(text).error();
            return std::optional<std::string>(std::move(text).value());
        };
    };
    const std::pair<const char*, Reader> readers[] = {
        {"read_file", required([](const auto& path) { return read_file(path); })},
        {"read_client_file", required([](const auto& path) { return read_client_file(path); })},
        {"read_optional_file", [](const auto& path) { return read_optional_file(path); }},
        {"read_optional_client_file", [](const auto& path) { return read_optional_client_file(path); }},
    };
    for (const auto& [reader_name, read] : readers) {
        // The reader's kind is taken from its name in the table, so a reader added there needs
        // "optional" in its name exactly when it answers a missing file with no value.
        const bool optional = std::string(reader_name).find("optional") != std::string::npos;
        for (const ReadCase& c : read_cases) {
            SCOPED_TRACE(std::string(reader_name) + " " + c.name);
            base::Result<std::optional<std::string>> result = read(files.dir / c.name);
            if (c.content != nullptr) {
                ASSERT_TRUE(result) << result.error().message;
                ASSERT_TRUE(result->has_value());
                EXPECT_EQ(**result, c.content);
                continue;
            }
            // Only the optional readers take a missing file as a good answer; for the others the
            // row goes on to the failure checks below, with the system's message expected.
            if (c.error == nullptr && optional) {
                ASSERT_TRUE(result) << result.error().message;
                EXPECT_FALSE(result->has_value());
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(base::error_code_text(result.error().code), "toolOperationFailed");
            const std::string expected = c.error != nullptr ? c.error : "No such file or directory: ";
            EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
            EXPECT_NE(result.error().message.find(c.name), std::string::npos) << result.error().message;
        }
    }
}

// Departs from the other readers twice: a file over the limit is a good result without a value,
// and a missing file is a failure although the result is optional.
TEST(FileIoTest, LimitedReadRefusesWhatTheOtherReadersRefuse) {
    OddFiles files;
    for (const ReadCase& c : read_cases) {
        SCOPED_TRACE(c.name);
        auto result = read_file_limited(files.dir / c.name, max_record_bytes);
        if (c.content != nullptr) {
            ASSERT_TRUE(result && result->has_value());
            EXPECT_EQ(**result, c.content);
        } else if (std::string(c.name) == "big.json") {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_FALSE(result->has_value());
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find(c.name), std::string::npos) << result.error().message;
        }
    }
}

TEST(FileIoTest, AnOwnRecordThatIsNoFileIsSetAside) {
    OddFiles files;
    for (const ReadCase& c : read_cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path path = files.dir / c.name;
        struct stat before {};
        // lstat does not follow links, so dangling.json counts as there, while missing.json and
        // plain.json/inner.json do not.
        const bool was_there = ::lstat(path.c_str(), &before) == 0;
        auto result = read_own_record(path);
        // True for the FIFO, the device link and the folder. A regular file that is too large is
        // refused but stays in its place.
        const bool set_aside = c.error != nullptr && std::string(c.name) != "big.json";
        if (c.content != nullptr) {
            ASSERT_TRUE(result && result->has_value());
            EXPECT_EQ(**result, c.content);
        } else if (std::string(c.name) == "big.json") {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().message.find("big.json is larger than 16 MiB"), std::string::npos);
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_FALSE(result->has_value());
        }
        struct stat after {};
        // The name is gone only if the node was set aside. A dangling link reads as no record and
        // yet stays where it is.
        EXPECT_EQ(::lstat(path.c_str(), &after) == 0, was_there && !set_aside);
        if (!set_aside) continue;
        // The very node moved aside, a link as a link, and nothing else under that name.
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(files.dir)) {
            if (entry.path().filename().string().starts_with(std::string(c.name) + ".unreadable-"))
                kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        struct stat moved {};
        ASSERT_EQ(::lstat(kept.front().c_str(), &moved), 0);
        // A rename keeps the inode, where a copy would have a new one; the mode also holds the
        // node's type, so a link replaced by its target would show.
        EXPECT_EQ(moved.st_ino, before.st_ino);
        EXPECT_EQ(moved.st_mode, before.st_mode);
    }
    // Set aside again within the same second: the first one kept is not replaced.
    ASSERT_EQ(::mkfifo((files.dir / "fifo.json").c_str(), 0600), 0);
    // The loop has already moved one FIFO away from this name, so two kept nodes are expected at
    // the end.
    ASSERT_TRUE(read_own_record(files.dir / "fifo.json"));
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(files.dir))
        kept += entry.path().filename().string().starts_with("fifo.json.unreadable-") ? 1 : 0;
    EXPECT_EQ(kept, 2u);
}

TEST(FileIoTest, HasRegularClientFileOnlyLooks) {
    OddFiles files;
    for (const ReadCase& c : read_cases) {
        SCOPED_TRACE(c.name);
        auto present = has_regular_client_file(files.dir / c.name);
        // big.json counts as present: the answer is about the kind of node, and the size limit
        // plays no part in it.
        if (c.content != nullptr || std::string(c.name) == "big.json") {
            ASSERT_TRUE(present);
            EXPECT_TRUE(*present);
        } else if (c.error == nullptr) {
            ASSERT_TRUE(present);
            EXPECT_FALSE(*present);
        } else {
            // A node of the wrong kind is a failure with the same words as from the readers, not a
            // plain "no", so a caller can tell it from a missing file.
            ASSERT_FALSE(present);
            EXPECT_NE(present.error().message.find(c.error), std::string::npos) << present.error().message;
        }
    }
}

}  // namespace
}  // namespace varnel::util
