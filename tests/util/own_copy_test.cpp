// A copy the program keeps in a folder of its own is read as what it is: only a regular file, never
// through a link (a link there is not the program's, whatever it names), never waiting on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_files.hpp"
#include "temp_folder.hpp"
#include "util/file_io.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using ::varnel::testing::write_text;

TEST(OwnCopyTest, OnlyARegularFileIsReadNeverThroughALink) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& copy, const fs::path& elsewhere)> arrange;
        std::optional<std::string> content;  // read as this, or
        std::string says;                    // refused with this after the path ("" for no copy)
    };
    const Case cases[] = {
        {"a regular file", [](const fs::path& copy, const fs::path&) { write_text(copy, "model = 1\n"); },
         "model = 1\n", ""},
        {"an empty file", [](const fs::path& copy, const fs::path&) { write_text(copy, ""); }, "", ""},
        {"nothing", [](const fs::path&, const fs::path&) {}, std::nullopt, ""},
        {"a link to no file",
         [](const fs::path& copy, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere / "gone", copy);
         },
         std::nullopt, ""},
        {"a link to a secret",
         [](const fs::path& copy, const fs::path& elsewhere) {
             write_text(elsewhere / "id_ed25519", "PRIVATE KEY\n");
             fs::create_symlink(elsewhere / "id_ed25519", copy);
         },
         std::nullopt, " is a link, not a file"},
        {"a link to /dev/zero",
         [](const fs::path& copy, const fs::path&) { fs::create_symlink("/dev/zero", copy); }, std::nullopt,
         " is a link, not a file"},
        {"a FIFO", [](const fs::path& copy, const fs::path&) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); },
         std::nullopt, " is not a regular file"},
        {"a folder", [](const fs::path& copy, const fs::path&) { fs::create_directory(copy); }, std::nullopt,
         " is a folder, not a file"},
        {"larger than its limit",
         [](const fs::path& copy, const fs::path&) { write_text(copy, std::string(2048, 'x')); },
         std::nullopt, " is larger than 1 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const fs::path copy = folder.path() / "0-config.toml";
        fs::create_directory(folder.path() / "elsewhere");
        c.arrange(copy, folder.path() / "elsewhere");
        auto read = read_own_copy(copy, 1024);
        if (!c.says.empty()) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message, copy.string() + c.says);
            continue;
        }
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(*read, c.content);
    }
}

}  // namespace
}  // namespace varnel::util
