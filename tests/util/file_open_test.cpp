// A lock, a log or a probe is opened only as a regular file: never through a link, never waiting
// on a FIFO, never a device, and every refusal names the file.
#include "util/file_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/special_nodes.hpp"
#include "support/test_files.hpp"
#include "temp_folder.hpp"

namespace varnel::util {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::TempFolder;
using ::varnel::testing::make_special_node;
using ::varnel::testing::NodeKind;
using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// One row of the table: how the path is prepared and what must come of opening it. A row with text
// in says must be refused with the path followed by that text; a row with "" must open and take a
// write.
struct Case {
    const char* name;
    std::function<bool(const fs::path& file, const fs::path& elsewhere)> arrange;  // false: cannot here
    const char* says;  // after the path; "" when the file is opened
};

// The table is built on the first call and handed out by reference, so both openings run the same
// rows. The functions in it keep no state and work only on the two paths they are given, which
// differ on each run.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"nothing", [](const fs::path&, const fs::path&) { return true; }, ""},
        {"a regular file",
         [](const fs::path& file, const fs::path&) {
             write_text(file, "4242\n");
             return true;
         },
         ""},
        {"a FIFO",
         [](const fs::path& file, const fs::path&) { return make_special_node(file, NodeKind::fifo); },
         " is not a regular file"},
        {"a char device",
         [](const fs::path& file, const fs::path&) { return make_special_node(file, NodeKind::null_device); },
         " is not a regular file"},
        {"a socket",
         [](const fs::path& file, const fs::path&) { return make_special_node(file, NodeKind::socket); },
         " is not a regular file"},
        {"a folder",
         [](const fs::path& file, const fs::path&) { return make_special_node(file, NodeKind::folder); },
         " is a folder, not a file"},
        {"a link to a user's file",
         [](const fs::path& file, const fs::path& elsewhere) {
             // The target is a plain file that would open without trouble by its own name, so a
             // refusal can only be due to the link. Its bytes go into the snapshot, where a write
             // or a truncation through the link would show.
             write_text(elsewhere / "notes.txt", "my own notes\n");
             fs::create_symlink(elsewhere / "notes.txt", file);
             return true;
         },
         " is a link, not a file"},
        {"a link to a device",
         [](const fs::path& file, const fs::path& elsewhere) {
             // When the node cannot be made here, false goes back before a link exists and the row
             // is passed over.
             if (!make_special_node(elsewhere / "zero", NodeKind::null_device)) return false;
             fs::create_symlink(elsewhere / "zero", file);
             return true;
         },
         " is a link, not a file"},
        {"a link to a FIFO",
         [](const fs::path& file, const fs::path& elsewhere) {
             if (!make_special_node(elsewhere / "fifo", NodeKind::fifo)) return false;
             fs::create_symlink(elsewhere / "fifo", file);
             return true;
         },
         " is a link, not a file"},
        {"a link to nothing",
         [](const fs::path& file, const fs::path& elsewhere) {
             // Nothing is ever made at the target. An opening that creates files and follows links
             // would make "gone" in the other folder, and the second snapshot would then differ
             // from the first.
             fs::create_symlink(elsewhere / "gone", file);
             return true;
         },
         " is a link, not a file"},
    };
    return table;
}

// What is in the other folder and the node at the path, as lstat and the bytes show them.
std::string snapshot(const fs::path& file, const fs::path& elsewhere) {
    std::string text;
    struct stat node {};
    // lstat describes a link itself, not what it leads to, so a link replaced by a file shows as a
    // new inode number. A path with nothing there adds no line.
    if (::lstat(file.c_str(), &node) == 0) text += "node " + std::to_string(node.st_ino) + "\n";
    // The iterator promises no order, but each row puts at most one entry in the other folder, so
    // two snapshots can be compared as text.
    for (const auto& entry : fs::directory_iterator(elsewhere)) {
        text += entry.path().filename().string() + " " +
                std::to_string(entry.symlink_status().type() == fs::file_type::regular);
        // Only regular files are read, because reading a FIFO without a writer would block the
        // test.
        if (entry.symlink_status().type() == fs::file_type::regular) text += " " + read_text(entry.path());
        text += "\n";
    }
    return text;
}

TEST(FileOpenTest, EachOpeningTakesOnlyARegularFileAndNamesWhatElseIsThere) {
    const FileOpening openings[] = {FileOpening::read_write, FileOpening::append};
    for (FileOpening opening : openings) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) +
                         (opening == FileOpening::append ? " (append)" : " (read-write)"));
            TempFolder folder;
            const fs::path file = folder.path() / "provider-sync.lock";
            const fs::path elsewhere = folder.path() / "elsewhere";
            fs::create_directory(elsewhere);
            // Skips this row alone; the remaining rows and the other opening still run.
            if (!c.arrange(file, elsewhere)) continue;
            // Asked before the opening, which may create the file itself. The answer later selects
            // both the mode check and the expected content.
            const bool was_there = fs::exists(fs::symlink_status(file));
            const std::string before = snapshot(file, elsewhere);

            base::Result<OpenFile> opened = open_regular_file(file, opening);
            if (*c.says != '\0') {
                ASSERT_FALSE(opened.ok());
                EXPECT_EQ(base::error_code_text(opened.error().code), "toolOperationFailed");
                EXPECT_EQ(opened.error().message, file.string() + c.says);
                // The refusal must have no side effect: the node keeps its inode, and the other
                // folder keeps its entries and bytes.
                EXPECT_EQ(snapshot(file, elsewhere), before) << "left as it was";
                continue;
            }
            ASSERT_TRUE(opened.ok()) << opened.error().message;
            // Only a file made by this opening must have the private default mode. One that was
            // there before keeps the mode it was written with, so it is not checked.
            if (!was_there) {
                EXPECT_EQ(mode_of(file), 0600u);
            }
            // Writes block as usual, and go where the opening says.
            EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
            ASSERT_EQ(::write(opened->get(), "1\n", 2), 2);
            // Two bytes are written over or after "4242\n". Read-write starts at offset 0 and does
            // not truncate, so "42" is replaced and "42\n" remains, giving "1\n42\n"; append goes
            // to the end, giving "4242\n1\n".
            const std::string written = !was_there                       ? "1\n"
                                        : opening == FileOpening::append ? "4242\n1\n"
                                                                         : "1\n42\n";
            EXPECT_EQ(read_text(file), written);
        }
    }
}

TEST(FileOpenTest, ANewFileIsMadeOnlyWhereNothingIs) {
    TempFolder folder;
    // A mask of 022 takes away write for group and others, bits that 0640 does not have, so the
    // mode arrives whole whatever mask the test run started with.
    testing::Umask umask(022);
    const fs::path file = folder.path() / "rollout.jsonl.tmp";
    {
        base::Result<OpenFile> made = open_regular_file(file, FileOpening::create_new, 0640);
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_EQ(mode_of(file), 0640u);
    }
    base::Result<OpenFile> again = open_regular_file(file, FileOpening::create_new);
    ASSERT_FALSE(again.ok());
    // Here the system's error text comes first and the path after it, while a refusal for the kind
    // of node starts with the path.
    EXPECT_EQ(again.error().message, "File exists: " + file.string());

    const fs::path notes = folder.path() / "notes.txt";
    write_text(notes, "my own notes\n");
    const fs::path linked = folder.path() / "safety";
    fs::create_symlink(notes, linked);
    // Something exists at this path too, yet the message must say that it is a link, not merely
    // that a file exists.
    base::Result<OpenFile> through = open_regular_file(linked, FileOpening::create_new);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error().message, linked.string() + " is a link, not a file");
    EXPECT_EQ(read_text(notes), "my own notes\n");
}

TEST(FileOpenTest, AppendingToAFileThatIsGoneNamesIt) {
    TempFolder folder;
    const fs::path file = folder.path() / "rollout.jsonl";
    // Unlike append, which makes a missing file, this opening needs the file to be there already.
    base::Result<OpenFile> missing = open_regular_file(file, FileOpening::append_existing);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "No such file or directory: " + file.string());
    // The failed opening must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    write_text(file, "a\n");
    base::Result<OpenFile> there = open_regular_file(file, FileOpening::append_existing);
    ASSERT_TRUE(there.ok()) << there.error().message;
    ASSERT_EQ(::write(there->get(), "b\n", 2), 2);
    EXPECT_EQ(read_text(file), "a\nb\n");
}

}  // namespace
}  // namespace varnel::util
