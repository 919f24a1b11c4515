#include "util/file_edit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "temp_folder.hpp"
#include "util/atomic_write.hpp"

namespace varnel::util {
namespace {

using testing::mode_of;
using testing::TempFolder;
using ::varnel::testing::read_text;
using ::varnel::testing::write_text;

// Appends a line, as a client adds a table: made on whatever the file holds when it runs.
FileEdit appending(const std::string& line) {
    return [line](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        return std::optional<std::string>(current.value_or("") + line + "\n");
    };
}

// Another program writing the file as Codex does: a temporary file renamed over it.
void rename_over(const std::filesystem::path& target, const std::string& text) {
    const std::filesystem::path temporary = target.parent_path() / (".writer-" + target.filename().string());
    write_text(temporary, text);
    std::filesystem::rename(temporary, target);
}

// The same, written in place: same inode, other bytes.
void write_in_place(const std::filesystem::path& target, const std::string& text) {
    FILE* file = std::fopen(target.c_str(), "r+");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

struct RaceCase {
    const char* name;
    // What another program does to the file once the edit's temporary file is written.
    std::function<void(const std::filesystem::path& target)> meanwhile;
    std::string left;  // what the file holds at the end
};

// Another program's write between our read and our rename is never written over: the edit is
// made again on the file as that program left it, and the record is told of both rounds.
TEST(FileEditTest, AWriteMadeWhileTheEditRunsIsKept) {
    const std::vector<RaceCase> cases = {
        {"renamed over", [](const auto& target) { rename_over(target, "a\n[theirs]\n"); },
         "a\n[theirs]\nours\n"},
        {"written in place", [](const auto& target) { write_in_place(target, "A\n"); }, "A\nours\n"},
        {"removed", [](const auto& target) { std::filesystem::remove(target); }, "ours\n"},
        // The same bytes under another inode: nothing to lose, but the file is not the one read.
        {"same bytes renamed over", [](const auto& target) { rename_over(target, "a\n"); }, "a\nours\n"},
    };
    for (const RaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto target = folder.path() / "config.toml";
        write_text(target, "a\n");
        std::vector<std::pair<std::optional<std::string>, std::string>> told;
        int withdrawn = 0;
        GuardedEdit edit;
        edit.edit = appending("ours");
        edit.ahead = [&](const std::optional<std::string>& before, const std::string& after) -> base::Status {
            told.emplace_back(before, after);
            if (told.size() == 1) c.meanwhile(target);
            return {};
        };
        edit.not_made = [&]() -> base::Status {
            ++withdrawn;
            return {};
        };
        base::Result<EditResult> result = edit_client_file(target, edit);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->outcome, EditOutcome::written);
        EXPECT_EQ(result->rounds, 2);
        EXPECT_EQ(read_text(target), c.left);
        EXPECT_EQ(result->after, c.left);
        EXPECT_EQ(withdrawn, 1);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[0].first, "a\n");
        EXPECT_EQ(told[1].second, c.left);
        EXPECT_EQ(told[1].first, result->before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1)
            << "no temporary file left";
    }
}

// A file written in every round is left as the other program wrote it, and the answer says why.
TEST(FileEditTest, AFileWrittenInEveryRoundIsLeftAndNamed) {
    TempFolder folder;
    const auto target = folder.path() / "settings.json";
    write_text(target, "0\n");
    int writes = 0;
    int withdrawn = 0;
    GuardedEdit edit;
    edit.edit = appending("ours");
    edit.rounds = 3;
    edit.ahead = [&](const std::optional<std::string>&, const std::string&) -> base::Status {
        rename_over(target, std::to_string(++writes) + "\n");
        return {};
    };
    edit.not_made = [&]() -> base::Status {
        ++withdrawn;
        return {};
    };
    base::Result<EditResult> result = edit_client_file(target, edit);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, EditOutcome::kept_changing);
    EXPECT_EQ(result->rounds, 3);
    EXPECT_EQ(withdrawn, 3);
    EXPECT_EQ(read_text(target), "3\n");
    EXPECT_NE(kept_changing_message(target).find(target.string()), std::string::npos);
}

struct PlainCase {
    const char* name;
    std::optional<std::string> there;  // none: no file
    FileEdit edit;
    EditOutcome outcome;
    std::optional<std::string> left;
};

TEST(FileEditTest, OneRoundWithoutAnotherWriter) {
    auto unchanged =
        [](const std::optional<std::string>& current) -> base::Result<std::optional<std::string>> {
        return current;
    };
    auto nothing = [](const std::optional<std::string>&) -> base::Result<std::optional<std::string>> {
        return std::optional<std::string>();
    };
    const std::vector<PlainCase> cases = {
        {"edited", "a\n", appending("ours"), EditOutcome::written, "a\nours\n"},
        {"created", std::nullopt, appending("ours"), EditOutcome::written, "ours\n"},
        {"same text", "a\n", unchanged, EditOutcome::unchanged, "a\n"},
        {"nothing to do", "a\n", nothing, EditOutcome::unchanged, "a\n"},
        {"no file, nothing to do", std::nullopt, nothing, EditOutcome::unchanged, std::nullopt},
        {"whole text", "a\n", whole_text("b\n"), EditOutcome::written, "b\n"},
    };
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto target = folder.path() / "_meta.json";
        if (c.there) write_text(target, *c.there);
        int told = 0;
        GuardedEdit edit;
        edit.edit = c.edit;
        edit.ahead = [&](const std::optional<std::string>& before, const std::string&) -> base::Status {
            EXPECT_EQ(before, c.there);
            ++told;
            return {};
        };
        base::Result<EditResult> result = edit_client_file(target, edit);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(result->rounds, 1);
        EXPECT_EQ(result->before, c.there);
        EXPECT_EQ(told, c.outcome == EditOutcome::written ? 1 : 0);
        if (c.left) {
            EXPECT_EQ(read_text(target), *c.left);
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

// The edit's and the record's failures end the write before anything is written.
TEST(FileEditTest, AFailedEditOrRecordWritesNothing) {
    TempFolder folder;
    const auto target = folder.path() / "config.toml";
    write_text(target, "a\n");
    GuardedEdit failing_edit;
    failing_edit.edit = [](const std::optional<std::string>&) -> base::Result<std::optional<std::string>> {
        return base::tool_failure("cannot edit");
    };
    base::Result<EditResult> refused = edit_client_file(target, failing_edit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot edit");

    GuardedEdit failing_record;
    failing_record.edit = appending("ours");
    failing_record.ahead = [](const std::optional<std::string>&, const std::string&) -> base::Status {
        return base::tool_failure("record not saved");
    };
    base::Result<EditResult> unrecorded = edit_client_file(target, failing_record);
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error().message, "record not saved");
    EXPECT_EQ(read_text(target), "a\n");
}

TEST(FileEditTest, ModeIsKeptOrSet) {
    TempFolder folder;
    testing::Umask umask(0);
    const auto target = folder.path() / "auth.json";
    write_text(target, "a\n");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    GuardedEdit keep;
    keep.edit = appending("b");
    ASSERT_TRUE(edit_client_file(target, keep));
    EXPECT_EQ(mode_of(target), 0644u);
    GuardedEdit set;
    set.edit = appending("c");
    set.mode = 0600;
    ASSERT_TRUE(edit_client_file(target, set));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_text(target), "a\nb\nc\n");
}

// The path a failed write names as where it kept another program's file, or none.
std::optional<std::filesystem::path> kept_file_named(const std::string& message) {
    const std::string marker = "is kept as ";
    const std::size_t at = message.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return std::filesystem::path(message.substr(at + marker.size()));
}

// A writer renaming a new text over the file every few hundred microseconds, as Codex does, while
// edits run one after another. Each of its lines is at the end in the file, or in a file a failed
// write named, but for one at most for each round ours was made again (it read ours in the moment
// before ours was taken back). The writer's own read-then-rename may lose ours: that is its race.
TEST(FileEditTest, ARacingWriterLosesAtMostOneWriteForEachRoundMadeAgain) {
    TempFolder folder;
    const auto target = folder.path() / "config.toml";
    write_text(target, "");
    std::atomic<bool> done{false};
    std::atomic<int> theirs{0};
    std::thread writer([&] {
        while (!done.load()) {
            const int n = theirs.load() + 1;
            rename_over(target, read_text(target) + "[theirs." + std::to_string(n) + "]\n");
            theirs.store(n);
            ::usleep(300);
        }
    });
    struct Stop {
        std::atomic<bool>& done;
        std::thread& writer;
        ~Stop() {
            done.store(true);
            if (writer.joinable()) writer.join();
        }
    } stop{done, writer};
    int written = 0;
    int left = 0;
    int made_again = 0;
    std::string kept_elsewhere;
    for (int i = 0; i < 80; ++i) {
        GuardedEdit edit;
        edit.edit = appending("ours." + std::to_string(i));
        // Told of every round not made, also in a write that fails afterwards.
        edit.not_made = [&]() -> base::Status {
            ++made_again;
            return {};
        };
        base::Result<EditResult> result = edit_client_file(target, edit);
        if (!result) {
            const std::optional<std::filesystem::path> kept = kept_file_named(result.error().message);
            ASSERT_TRUE(kept) << result.error().message;
            ASSERT_TRUE(std::filesystem::is_regular_file(*kept)) << result.error().message;
            kept_elsewhere += read_text(*kept);
            continue;
        }
        (result->outcome == EditOutcome::written ? written : left) += 1;
    }
    done.store(true);
    writer.join();
    const std::string text = read_text(target);
    int kept = 0;
    for (int n = 1; n <= theirs.load(); ++n) {
        const std::string line = "[theirs." + std::to_string(n) + "]\n";
        if (text.find(line) != std::string::npos || kept_elsewhere.find(line) != std::string::npos) ++kept;
    }
    std::printf(
        "racing writer: %d writes of its own, %d kept; ours: %d written, %d left as changing, %d rounds "
        "made again\n",
        theirs.load(), kept, written, left, made_again);
    EXPECT_LE(theirs.load() - kept, made_again);
    EXPECT_GT(theirs.load(), 0);
}

}  // namespace
}  // namespace varnel::util
