// Who holds a file, found among real processes of the test's own: each holds what it opened, by
// its name and id, whether the file is watched through a link or as one of a folder's, and whether
// the process reached it by another name (a hard link, one since deleted, a bind mount in a mount
// namespace of its own); a process holding nothing watched, one holding another file of the same
// inode number on another file system, one that has ended and the test itself are not named.
#include "platform/file_holders.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/holding_child.hpp"
#include "support/hung_mount.hpp"
#include "support/temp_home.hpp"
#include "support/test_child.hpp"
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

// The files a process holds as the kernel names them to us.
std::vector<std::string> held_names(pid_t pid) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        names.push_back(fs::read_symlink(entry.path(), error).string());
    return names;
}

// A program in a mount namespace of its own (`unshare --mount`, mounts private to it): `script`
// (run by sh with `args`) makes its mounts, opens what it holds on descriptor 3 and ends with
// `ready "$name"`, which marks it ready and becomes a program called `name` that waits until it is
// killed. Nothing it mounts is seen outside it.
class NamespacedHolder {
public:
    NamespacedHolder(const fs::path& folder, const std::string& script, const std::vector<std::string>& args)
        : ready_(folder / "ready") {
        const std::string prelude = "ready() { ln -s /bin/sleep \"" + folder.string() + "/$1\" && : > \"" +
                                    ready_.string() + "\" && exec \"" + folder.string() +
                                    "/$1\" infinity; }; ";
        std::vector<std::string> argv = {"unshare", "--mount", "--propagation",  "private",
                                         "sh",      "-c",      prelude + script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t test_process = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            varnel::testing::tie_child_to_test(test_process);
            std::vector<char*> raw;
            for (std::string& arg : argv) raw.push_back(arg.data());
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
    }
    NamespacedHolder(const NamespacedHolder&) = delete;
    NamespacedHolder& operator=(const NamespacedHolder&) = delete;
    ~NamespacedHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // Whether it got ready (named `name`, holding its file) before it ended or a generous time ran out.
    bool wait_ready(const std::string& name) {
        return varnel::testing::eventually(
            [&] {
                return fs::exists(ready_) &&
                       varnel::testing::read_text("/proc/" + std::to_string(pid_) + "/comm") == name + "\n";
            },
            std::chrono::seconds(60));
    }

    pid_t pid() const { return pid_; }
    // The file behind its descriptor 3 as the kernel names it to us.
    std::string held_name() const {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/3", error).string();
    }
    // A path in its mount namespace, reached from ours.
    fs::path inside(const fs::path& path) const {
        return fs::path("/proc/" + std::to_string(pid_) + "/root") / path.relative_path();
    }

private:
    fs::path ready_;
    pid_t pid_ = -1;
};

// Whether this machine lets a test make mounts in a namespace of its own (root, or a user namespace).
bool can_mount_privately() {
    return std::system(
               "unshare --mount --propagation private sh -c 'mount -t tmpfs none /mnt' >/dev/null 2>&1") == 0;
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

// The same file reached by another name: each process is named with the name the caller watches,
// never the one it used, and never with the kernel's " (deleted)" when its name is gone.
TEST_F(FileHolders, AFileReachedByAnotherNameIsFoundByTheFileItself) {
    const fs::path codex = root / "codex";
    const fs::path database = codex / "state_5.sqlite";
    const fs::path session = codex / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl";
    for (const fs::path& file : {database, session}) write_text(file, "x\n");
    fs::create_directories(root / "elsewhere");
    const fs::path database_link = root / "elsewhere" / "db-hard-link";
    const fs::path session_link = root / "elsewhere" / "session-hard-link";
    const fs::path gone_link = root / "elsewhere" / "deleted-hard-link";
    fs::create_hard_link(database, database_link);
    fs::create_hard_link(session, session_link);
    fs::create_hard_link(database, gone_link);

    auto by_hard_link = holding("by-hard-link", database_link);
    auto session_by_hard_link = holding("session-linked", session_link);
    auto by_deleted_link = holding("by-deleted-link", gone_link);
    fs::remove(gone_link);
    const std::vector<std::string> names = held_names(by_deleted_link->pid());
    ASSERT_NE(std::find(names.begin(), names.end(), gone_link.string() + " (deleted)"), names.end())
        << "the kernel names the held file as deleted";

    std::vector<Seen> expected = {
        {"by-hard-link", by_hard_link->pid(), database},
        {"session-linked", session_by_hard_link->pid(),
         codex / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl"},
        {"by-deleted-link", by_deleted_link->pid(), database},
    };
    std::sort(expected.begin(), expected.end(), [](const Seen& a, const Seen& b) { return a.pid < b.pid; });
    EXPECT_EQ(seen(WatchedFiles{{database}, {codex / "sessions", codex / "archived_sessions"}}), expected);
}

TEST_F(FileHolders, AFileReachedThroughABindMountInAnotherMountNamespaceIsFound) {
    if (!can_mount_privately())
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    const fs::path codex = root / "codex";
    const fs::path database = codex / "state_5.sqlite";
    const fs::path session = codex / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl";
    for (const fs::path& file : {database, session}) write_text(file, "x\n");
    const fs::path box = root / "box";
    fs::create_directories(box / "mnt");
    const WatchedFiles watched{{database}, {codex / "sessions"}};

    struct Case {
        const char* name;
        fs::path held_inside;  // the path the boxed program opens, below its mount of `codex`
        fs::path named;
    };
    const Case cases[] = {
        {"a database", box / "mnt" / "state_5.sqlite", database},
        {"a session file", box / "mnt" / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl",
         codex / "sessions" / "2025" / "09" / "30" / "rollout-a.jsonl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box / "ready");
        fs::remove_all(box / "boxed-writer");
        NamespacedHolder boxed(box, R"(mount --bind "$1" "$2" && exec 3>>"$3" && ready boxed-writer)",
                               {codex.string(), (box / "mnt").string(), c.held_inside.string()});
        ASSERT_TRUE(boxed.wait_ready("boxed-writer"));
        ASSERT_EQ(boxed.held_name(), c.held_inside.string()) << "the kernel names the file by the boxed path";
        ASSERT_TRUE(fs::is_empty(box / "mnt")) << "the mount is the boxed program's alone";
        const std::vector<Seen> found = seen(watched);
        EXPECT_NE(std::find(found.begin(), found.end(), Seen{"boxed-writer", boxed.pid(), c.named}),
                  found.end());
    }
}

TEST_F(FileHolders, AnotherFileOfTheSameInodeNumberOnAnotherFileSystemIsNotHeld) {
    if (!can_mount_privately())
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    // Two fresh tmpfs number their files alike: the first file made on each has the same number.
    const fs::path box = root / "box";
    fs::create_directories(box / "one");
    fs::create_directories(box / "two");
    NamespacedHolder boxed(box,
                           R"(mount -t tmpfs none "$1" && mount -t tmpfs none "$2" && : > "$1/watched" && )"
                           R"(: > "$2/other" && exec 3<"$2/other" && ready same-number)",
                           {(box / "one").string(), (box / "two").string()});
    ASSERT_TRUE(boxed.wait_ready("same-number"));
    const fs::path watched = boxed.inside(box / "one" / "watched");
    const fs::path other = boxed.inside(box / "two" / "other");
    struct stat watched_info {
    }, other_info{};
    ASSERT_EQ(::stat(watched.c_str(), &watched_info), 0);
    ASSERT_EQ(::stat(other.c_str(), &other_info), 0);
    ASSERT_NE(watched_info.st_dev, other_info.st_dev);
    if (watched_info.st_ino != other_info.st_ino)
        GTEST_SKIP() << "the two file systems gave their files different inode numbers";

    EXPECT_EQ(seen(WatchedFiles{{watched}, {}}), std::vector<Seen>{}) << "same number, another file";
    EXPECT_EQ(seen(WatchedFiles{{}, {boxed.inside(box / "one")}}), std::vector<Seen>{});
    EXPECT_EQ(seen(WatchedFiles{{other}, {}}), (std::vector<Seen>{{"same-number", boxed.pid(), other}}))
        << "the file it does hold is found, through the same way in";
}

// An overlay of `lower` and `upper` (none when empty) at `at`, in a mount namespace of the calling
// process's own; throws when it cannot be made.
void mount_overlay_privately(const fs::path& lower, const fs::path& upper, const fs::path& work,
                             const fs::path& at) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("no mount namespace of its own");
    std::string options = "lowerdir=" + lower.string();
    if (!upper.empty()) options += ",upperdir=" + upper.string() + ",workdir=" + work.string();
    if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) != 0)
        throw std::runtime_error("cannot mount the overlay");
}

// Whether this machine lets a test mount an overlay of folders below `root` in a namespace of its own.
bool can_mount_overlay(const fs::path& root) {
    const fs::path box = root / "overlay-probe";
    for (const char* part : {"lower", "upper", "work", "at"}) fs::create_directories(box / part);
    const std::string command =
        "unshare --mount --propagation private mount -t overlay overlay -o lowerdir=" +
        (box / "lower").string() + ",upperdir=" + (box / "upper").string() +
        ",workdir=" + (box / "work").string() + " " + (box / "at").string() + " >/dev/null 2>&1";
    const bool mounted = std::system(command.c_str()) == 0;
    fs::remove_all(box);
    return mounted;
}

// A writer that reaches the Codex home through an overlay in a mount namespace of its own (the
// overlay shows each file's own inode number under a device of its own), and a reader that has a
// file only mapped into memory, its descriptor closed: each is named with the file, as the caller
// watches it.
TEST_F(FileHolders, AFileReachedThroughAnOverlayOrOnlyMappedIsFound) {
    if (!can_mount_privately() || !can_mount_overlay(root))
        GTEST_SKIP() << "this machine lets no test mount an overlay in a namespace of its own (needs root)";
    const fs::path codex = root / "codex";
    const fs::path database = codex / "state_5.sqlite";
    const fs::path relative_session = fs::path("sessions") / "2025" / "09" / "30" / "rollout-a.jsonl";
    const fs::path session = codex / relative_session;
    for (const fs::path& file : {database, session}) write_text(file, std::string(8192, 'x') + "\n");
    const fs::path box = root / "box";
    const WatchedFiles watched{{database}, {codex / "sessions"}};

    // `inside`: the program's root is the overlay itself (as a container's is), so its own mounts
    // no longer name the folders the overlay was made of.
    enum class Way { upper, lower, inside, none };
    struct Case {
        const char* name;
        Way overlay;
        fs::path held;  // below the Codex home
        bool mapped;    // mapped into memory, its descriptor closed
    };
    const Case cases[] = {
        {"written through an overlay whose upper folder is the Codex home", Way::upper, relative_session,
         false},
        {"read through an overlay whose lower folder is the Codex home", Way::lower, "state_5.sqlite", false},
        {"mapped, its descriptor closed", Way::none, "state_5.sqlite", true},
        {"mapped through an overlay, its descriptor closed", Way::upper, relative_session, true},
        {"mapped through an overlay's lower folder", Way::lower, relative_session, true},
        {"written inside an overlay that is the program's root", Way::inside, relative_session, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box);
        for (const char* part : {"upper", "work", "mnt", "empty"}) fs::create_directories(box / part);
        HoldingChild holder("boxed-holder", [&] {
            fs::path place = codex / c.held;
            if (c.overlay == Way::upper || c.overlay == Way::inside)
                mount_overlay_privately(box / "empty", codex, box / "work", box / "mnt");
            if (c.overlay == Way::lower)
                mount_overlay_privately(codex, box / "upper", box / "work", box / "mnt");
            if (c.overlay != Way::none) place = box / "mnt" / c.held;
            if (c.overlay == Way::inside) {
                if (::chroot((box / "mnt").c_str()) != 0 || ::chdir("/") != 0)
                    throw std::runtime_error("cannot enter the overlay");
                place = "/" / c.held;
            }
            const int fd =
                ::open(place.c_str(),
                       c.mapped ? O_RDONLY : (c.overlay == Way::lower ? O_RDONLY : O_WRONLY | O_APPEND));
            if (fd < 0) throw std::runtime_error("cannot open");
            if (c.mapped) {
                if (::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
                    throw std::runtime_error("cannot map");
                ::close(fd);
            }
        });
        EXPECT_EQ(seen(watched), (std::vector<Seen>{{"boxed-holder", holder.pid(), codex / c.held}}));
    }
}

// Below a watched folder no link is followed (a file held through one is not watched) and a folder
// where another file system is mounted is not entered, even when that file system answers nothing:
// the search ends, naming who holds the folder's other files.
TEST_F(FileHolders, BelowAWatchedFolderNoLinkIsFollowedAndNoOtherFileSystemIsEntered) {
    const fs::path sessions = root / "codex" / "sessions";
    const fs::path session = sessions / "2025" / "09" / "30" / "rollout-a.jsonl";
    const fs::path outside = root / "outside.jsonl";
    for (const fs::path& file : {session, outside}) write_text(file, "x\n");
    fs::create_symlink(outside, sessions / "2025" / "09" / "30" / "rollout-linked.jsonl");
    auto writer = holding("session-writer", session);
    auto through_link = holding("linked-writer", outside);
    const std::vector<Seen> expected = {{"session-writer", writer->pid(), session}};
    EXPECT_EQ(seen(WatchedFiles{{}, {sessions}}), expected);

    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = sessions / "2025" / "10";
    fs::create_directories(hung);
    fs::create_symlink(hung / "rollout-b.jsonl", sessions / "2025" / "09" / "30" / "rollout-hung.jsonl");
    const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(hung, [&] {
        std::string out;
        for (const FileHolder& holder : find_file_holders(WatchedFiles{{}, {sessions}}))
            out += holder.program + " " + std::to_string(holder.pid) + " " + holder.file.string() + "\n";
        return out;
    });
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended) << "the search waited on the hung mount";
    EXPECT_EQ(run.output, "session-writer " + std::to_string(writer->pid()) + " " + session.string() + "\n");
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
