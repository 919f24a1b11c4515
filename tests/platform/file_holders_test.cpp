// Who holds a file, found among real processes of the test's own: each holds what it opened, by
// its name and id, whether the file is watched through a link or as one of a folder's; a process
// holding nothing watched, one that has ended and the test itself are not named.
#include "platform/file_holders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/holding_child.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using testing::HoldingChild;
using testing::write_text;

// A child named `name` that keeps `file` open for appending.
std::unique_ptr<HoldingChild> holding(const std::string& name, const fs::path& file) {
    return std::make_unique<HoldingChild>(name, [file] {
        if (::open(file.c_str(), O_WRONLY | O_APPEND) < 0) throw std::runtime_error("cannot open");
    });
}

struct Seen {
    std::string program;
    std::int64_t pid;
    fs::path file;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const WatchedFiles& watched, const fs::path& proc_root = "/proc") {
    std::vector<Seen> out;
    for (const FileHolder& holder : find_file_holders(watched, proc_root))
        out.push_back({holder.program, holder.pid, holder.file});
    return out;
}

class FileHolders : public ::testing::Test {
protected:
    varnel::testing::TempHome home;
    fs::path root = home.root();
};

TEST_F(FileHolders, EachProcessIsNamedWithTheWatchedFileItHolds) {
    const fs::path database = root / "codex" / "state_5.sqlite";
    const fs::path dotfiles_state = root / "dotfiles" / "state.json";
    const fs::path linked_state = root / "codex" / ".codex-global-state.json";
    const fs::path session = root / "codex" / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl";
    const fs::path other = root / "elsewhere.txt";
    for (const fs::path& file : {database, dotfiles_state, session, other}) write_text(file, "x\n");
    fs::create_symlink(dotfiles_state, linked_state);
    // The Codex home's sessions folder reached through a link of its own.
    fs::create_symlink(root / "codex" / "sessions", root / "sessions-link");

    auto on_database = holding("codex", database);
    auto through_link = holding("linked-holder", dotfiles_state);
    auto on_session = holding("session-writer", session);
    auto on_other = holding("holds-nothing", other);

    const WatchedFiles watched{{database, linked_state, root / "codex" / "missing.sqlite"},
                               {root / "sessions-link", root / "no-such-folder"}};
    std::vector<Seen> expected = {
        {"codex", on_database->pid(), database},
        {"linked-holder", through_link->pid(), linked_state},
        {"session-writer", on_session->pid(),
         root / "sessions-link" / "2025" / "09" / "30" / "rollout-a.jsonl"},
    };
    std::sort(expected.begin(), expected.end(), [](const Seen& a, const Seen& b) { return a.pid < b.pid; });
    EXPECT_EQ(seen(watched), expected);

    // The file watched by its real path while the process opened it through the link.
    auto opened_via_link = holding("via-link", linked_state);
    const std::vector<Seen> by_real_path = seen(WatchedFiles{{dotfiles_state}, {}});
    EXPECT_NE(std::find(by_real_path.begin(), by_real_path.end(),
                        Seen{"via-link", opened_via_link->pid(), dotfiles_state}),
              by_real_path.end());
}

TEST_F(FileHolders, AProcessThatEndedAndThisProcessAreNotNamed) {
    const fs::path file = root / "held.txt";
    write_text(file, "x\n");
    const int own = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    auto child = holding("short-lived", file);
    const pid_t pid = child->pid();
    EXPECT_EQ(seen(WatchedFiles{{file}, {}}), (std::vector<Seen>{{"short-lived", pid, file}}));

    ASSERT_TRUE(child->stop_child());
    EXPECT_EQ(seen(WatchedFiles{{file}, {}}), std::vector<Seen>{}) << "only this process holds it now";
    ::close(own);
}

TEST_F(FileHolders, ATableOfProcessesWhoseFoldersCannotBeReadIsSkippedWhole) {
    // A process table of our own: 10 holds the file, 11 has no fd folder, 12 is not a folder,
    // "self" is no process id.
    const fs::path file = root / "held.txt";
    write_text(file, "x\n");
    const fs::path proc = root / "proc";
    fs::create_directories(proc / "10" / "fd");
    write_text(proc / "10" / "comm", "codex\n");
    fs::create_symlink(file, proc / "10" / "fd" / "7");
    fs::create_symlink(root / "gone", proc / "10" / "fd" / "8");
    fs::create_directories(proc / "11");
    write_text(proc / "11" / "comm", "no-fds\n");
    write_text(proc / "12", "");
    fs::create_directories(proc / "self" / "fd");
    fs::create_symlink(file, proc / "self" / "fd" / "3");

    EXPECT_EQ(seen(WatchedFiles{{file}, {}}, proc), (std::vector<Seen>{{"codex", 10, file}}));
    EXPECT_EQ(seen(WatchedFiles{{file}, {}}, root / "no-proc"), std::vector<Seen>{});
    EXPECT_EQ(seen(WatchedFiles{}, proc), std::vector<Seen>{}) << "nothing watched, nothing held";
}

}  // namespace
}  // namespace varnel::platform
