// Places whose file system never answers (a FUSE mount nobody serves, a process's table of maps
// that cannot be read) are named within their bound instead of holding the caller, and places that
// answer are looked at as before. A look follows a link to its end and asks the file system itself:
// a mount that answers only lookups and attributes (as from a cache) is named.
#include "platform/answering_file_system.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_holders.hpp"
#include "platform/folder_walk.hpp"
#include "platform/process_names.hpp"
#include "support/answer_within.hpp"
#include "support/eventually.hpp"
#include "support/hung_mount.hpp"
#include "support/served_mount.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using testing::write_text;
using namespace std::chrono_literals;

class AnsweringFileSystem : public ::testing::Test {
protected:
    varnel::testing::TempHome home;
    fs::path root = home.root();
};

std::string names(const std::vector<fs::path>& paths) {
    std::string out;
    for (const fs::path& path : paths) out += path.string() + ";";
    return out;
}

// Beside a FUSE mount that answers nothing: each look at it or below it is named as not answering,
// never waited on; a folder beside it and one reached through a link are looked at as usual.
TEST_F(AnsweringFileSystem, AHungMountIsNamedAndWhatIsBesideItAnswers) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = root / "hung";
    const fs::path plain = root / "plain";
    const fs::path linked = root / "linked";
    fs::create_directories(hung);
    fs::create_directories(plain);
    fs::create_directory_symlink(plain, linked);
    const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(hung, [&] {
        std::string out;
        out += "may wait: " + std::to_string(may_wait_on_file_system(hung)) +
               std::to_string(may_wait_on_file_system(hung / "below")) +
               std::to_string(may_wait_on_file_system(linked / "below")) + "\n";
        out += "not answering: " +
               names(places_not_answering({plain, hung, linked, hung / "below", root / "missing"}, 500ms)) +
               "\n";
        const int silent = open_folder_within_bound(hung, 0, 500ms);
        const int error = errno;
        out += "open hung: " + std::to_string(silent) + " " + (error == ETIMEDOUT ? "timed out" : "other") +
               "\n";
        const int answered = open_folder_within_bound(linked, 0, 500ms);
        out += "open linked: " + std::string(answered >= 0 ? "open" : "failed") + "\n";
        if (answered >= 0) ::close(answered);
        std::set<std::pair<dev_t, ino_t>> visited;
        int visits = 0;
        for (const UnwalkedFolder& left :
             walk_folder_tree(hung, visited, [&](const ListedFolder&) { ++visits; }))
            out += "unwalked: " + left.path.string() + " " +
                   (left.reason == UnwalkedReason::not_answering ? "not answering" : "other") + "\n";
        out += "visits: " + std::to_string(visits) + "\n";
        return out;
    });
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended) << "a look waited on the hung mount";
    EXPECT_EQ(run.output,
              "may wait: 111\n"
              "not answering: " +
                  hung.string() + ";" + (hung / "below").string() +
                  ";\n"
                  "open hung: -1 timed out\n"
                  "open linked: open\n"
                  "unwalked: " +
                  hung.string() +
                  " not answering\n"
                  "visits: 0\n");
}

// A look given up leaves no lookup of ours waiting: a process that looks up the same name after it
// waits on the mount itself, so a kill ends it. (A lookup in progress makes every later lookup of
// that name wait with it, and a kill does not end that wait.)
TEST_F(AnsweringFileSystem, ALookGivenUpLeavesNoLookupThatHoldsAnother) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = root / "hung";
    fs::create_directories(hung);
    const fs::path place = hung / "state_5.sqlite";
    const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(hung, [&] {
        std::string out = "not answering: " + names(places_not_answering({place}, 500ms)) + "\n";
        const pid_t after = ::fork();
        if (after == 0) {
            struct stat info {};
            (void)::stat(place.c_str(), &info);
            ::_exit(0);
        }
        const std::string stat_file = "/proc/" + std::to_string(after) + "/stat";
        const bool waits = varnel::testing::eventually([&] {
            const std::vector<std::string> fields = process_state_fields(stat_file);
            return !fields.empty() && (fields[0] == "D" || fields[0] == "S");
        });
        ::kill(after, SIGKILL);
        const bool ended =
            varnel::testing::eventually([&] { return ::waitpid(after, nullptr, WNOHANG) == after; });
        out += std::string("after: ") + (waits ? "waited" : "did not wait") + ", " +
               (ended ? "ended when killed" : "still waiting when killed") + "\n";
        return out;
    });
    ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
    ASSERT_TRUE(run.ended) << "a look waited on the hung mount";
    EXPECT_EQ(run.output, "not answering: " + place.string() + ";\nafter: waited, ended when killed\n");
}

struct ServedCase {
    const char* name;
    varnel::testing::MountService service;
    bool named;
};

TEST_F(AnsweringFileSystem, ALookFollowsALinkAndReachesTheFileSystemItself) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    varnel::testing::MountService cached;
    cached.answers_all = false;
    for (const ServedCase& served : {ServedCase{"answers only from its cache", cached, true}}) {
        SCOPED_TRACE(served.name);
        const fs::path mount = root / served.name;
        const fs::path link = root / (std::string(served.name) + " link");
        fs::create_directories(mount);
        fs::create_directory_symlink(mount, link);
        const varnel::testing::OwnMountRun run =
            varnel::testing::run_beside_served_mount(mount, served.service, [&] {
                return names(places_not_answering({mount, link}, 500ms));
            });
        ASSERT_TRUE(run.mounted) << "the mount could not be made";
        ASSERT_TRUE(run.ended) << "a look waited on the mount";
        EXPECT_EQ(run.output, served.named ? mount.string() + ";" + link.string() + ";" : "");
    }
}

// A process table of our own: 20's and 23's tables of maps are FIFOs with a writer that never
// writes (a read of one waits, as one of a process stuck on a hung mount does), 21's maps the
// watched file, 22's maps another. The search ends, naming 20 and 23 as ones that may hold anything
// and 21 as the holder, whichever order the tables are read in.
TEST_F(AnsweringFileSystem, AProcessWhoseMapsDoNotAnswerMayHoldAnything) {
    const fs::path file = root / "held.txt";
    write_text(file, "x\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    const fs::path proc = root / "proc";
    for (const char* pid : {"20", "21", "22", "23"}) {
        fs::create_directories(proc / pid);
        write_text(proc / pid / "comm", std::string("process-") + pid + "\n");
    }
    std::vector<int> writers;
    for (const char* pid : {"20", "23"}) {
        ASSERT_EQ(::mkfifo((proc / pid / "maps").c_str(), 0600), 0);
        writers.push_back(::open((proc / pid / "maps").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
    }
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x", ::major(info.st_dev), ::minor(info.st_dev));
    write_text(proc / "21" / "maps", "7f00-7f01 r--s 00000000 " + std::string(device) + " " +
                                         std::to_string(info.st_ino) + "    " + file.string() + "\n");
    write_text(proc / "22" / "maps", "7f00-7f01 r--p 00000000 00:00 0    [heap]\n");

    const std::optional<std::vector<FileHolder>> found = varnel::testing::answer_within([&] {
        return find_file_holders(WatchedFiles{{file}, {}}, proc);
    });
    for (const int writer : writers) ::close(writer);  // the readers left behind end
    ASSERT_TRUE(found) << "the search waited on a table of maps";
    const std::vector<FileHolder>& holders = *found;
    ASSERT_EQ(holders.size(), 3u);
    EXPECT_EQ(holders[0].program, "process-20");
    EXPECT_EQ(holders[0].file, file);
    EXPECT_TRUE(holders[0].unanswered);
    EXPECT_EQ(holders[1].program, "process-21");
    EXPECT_EQ(holders[1].file, file);
    EXPECT_FALSE(holders[1].unanswered);
    EXPECT_EQ(holders[2].program, "process-23");
    EXPECT_TRUE(holders[2].unanswered);
}

}  // namespace
}  // namespace varnel::platform
