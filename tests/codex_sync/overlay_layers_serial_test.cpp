// An overlay whose folders are named otherwise than by plain absolute paths (relative to the folder
// it was mounted from, or through a link, also one that leads onto the file system of its own the
// Codex home sits on): a program that writes a session file through it is a holder, and while such
// an overlay is only mounted, with nothing open, the sync and the restore refuse too, naming it.
// Nothing is changed either way. These cases run alone: such an overlay makes every history command
// of the user's refuse, also another test's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "support/holding_child.hpp"
#include "support/own_mount_child.hpp"
#include "support/temp_home.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using varnel::testing::HoldingChild;

class OverlayLayers : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}});
        session_ = builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    }

    fs::path session_;
};

struct Case {
    const char* name;
    // Where the overlay is mounted from, and how its options name its folders.
    fs::path from;
    std::string options;
    bool writing;  // a program keeps the session file open through it
};

// "codex" in a mount namespace of its own, with an overlay at `at` mounted from the folder `from`
// with the options `options` gives (made in the child, before the mount); `after_mount` runs once it
// is mounted. It keeps the session file (reached through the overlay at `at`) open for appending
// when `writing`.
std::unique_ptr<HoldingChild> codex_with_overlay(const fs::path& from,
                                                 const std::function<std::string()>& options,
                                                 const std::function<void()>& after_mount, const fs::path& at,
                                                 const fs::path& held, bool writing) {
    return std::make_unique<HoldingChild>("codex", [=] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error("no mount namespace of its own");
        if (::chdir(from.c_str()) != 0) throw std::runtime_error("cannot enter the folder");
        if (::mount("overlay", at.c_str(), "overlay", 0, options().c_str()) != 0)
            throw std::runtime_error("cannot mount the overlay");
        after_mount();
        if (writing && ::open((at / held).c_str(), O_WRONLY | O_APPEND) < 0)
            throw std::runtime_error("cannot open");
    });
}

std::unique_ptr<HoldingChild> codex_beside_overlay(const Case& c, const fs::path& at, const fs::path& held) {
    return codex_with_overlay(
        c.from, [options = c.options] { return options; }, [] {}, at, held, c.writing);
}

TEST_F(OverlayLayers, AnOverlayWhoseFoldersCannotBePlacedIsRefusedWithOrWithoutADescriptor) {
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    const std::string backup_id = fs::path(first.value()["backupDir"].get<std::string>()).filename().string();
    const fs::path box = root_ / "box";
    for (const char* part : {"low", "work", "mnt"}) fs::create_directories(box / part);
    fs::create_directory_symlink(root_, root_ / "linked-home");
    const fs::path at = box / "mnt";
    const fs::path held = fs::relative(session_, home());
    const std::string linked_upper = (root_ / "linked-home" / ".codex").string();
    const std::string work = (box / "work").string();
    const std::string relative = "lowerdir=box/low,upperdir=.codex,workdir=box/work";
    const std::string through_link =
        "lowerdir=" + (box / "low").string() + ",upperdir=" + linked_upper + ",workdir=" + work;
    const Case cases[] = {
        {"relative folders, the session file written through it", root_, relative, true},
        {"relative folders, only mounted", root_, relative, false},
        {"the upper folder named through a link, the session file written through it", "/", through_link,
         true},
        {"the upper folder named through a link, only mounted", "/", through_link, false},
    };
    const auto tree = file_snapshot(home(), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HoldingChild> codex;
        try {
            codex = codex_beside_overlay(c, at, held);
        } catch (const std::runtime_error&) {
            GTEST_SKIP() << "this machine lets no test mount an overlay of the Codex home";
        }
        const std::string upper = c.options == relative ? ".codex" : linked_upper;
        for (const auto& [command, args, again] :
             {std::tuple{"sync_codex_history", nlohmann::json::object(), "synchronize again"},
              std::tuple{"restore_codex_history_backup", nlohmann::json{{"backupId", backup_id}},
                         "restore again"}}) {
            SCOPED_TRACE(command);
            const app::Reply reply = call(command, args);
            ASSERT_FALSE(reply.resolved()) << reply.value().dump();
            const std::string expected =
                c.writing
                    ? "codex (process " + std::to_string(codex->pid()) + ") has " +
                          util::shown_path(session_) + " open. Close Codex, then " + again + "."
                    : "An overlay mounted at " + at.string() + " (seen by codex, process " +
                          std::to_string(codex->pid()) + ") is made of " + upper + ", which may be " +
                          util::shown_path(home()) + " or a folder in it. Unmount it, then " + again + ".";
            EXPECT_EQ(reply.value()["message"], expected);
        }
        ASSERT_TRUE(codex->stop_child());
    }
    EXPECT_EQ(file_snapshot(home(), false), tree) << "nothing changed";
    const app::Reply after = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(after.resolved()) << "the overlay gone, a sync runs: " << after.value().dump();
}

// How the upper folder (and the work folder, which must sit under the same mount) is named to the
// overlay: `name_upper` runs in the child before the mount and gives the options that name them,
// `unname` runs after it and takes away what the names led through.
struct GoneName {
    const char* name;
    std::function<std::string()> name_upper;
    std::function<void()> unname;
    std::string shown;  // how the reply begins to name it
};

// "codex" with an overlay at `at` whose upper folder is the Codex home named as `gone` says.
std::unique_ptr<HoldingChild> codex_beside_gone_name(const GoneName& gone, const fs::path& box,
                                                     const fs::path& at, const fs::path& held, bool writing) {
    const auto options = [gone, low = box / "low"] {
        return "lowerdir=" + low.string() + "," + gone.name_upper();
    };
    return codex_with_overlay("/", options, gone.unname, at, held, writing);
}

// An overlay whose upper folder, the Codex home, was named through a descriptor's link in /proc or
// through a bind mount since unmounted: the name leads nowhere now (or, for /proc/self, somewhere
// of the searching program's own), so the folder cannot be placed. A program writing a session
// file through it is a holder, and with nothing open the overlay itself refuses the run, saying why.
TEST_F(OverlayLayers, AnUpperFolderNamedThroughWhatIsGoneCountsAsHoldingAndIsNamed) {
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    const std::string backup_id = fs::path(first.value()["backupDir"].get<std::string>()).filename().string();
    const fs::path box = root_ / "box";
    for (const char* part : {"low", "work", "mnt", "bind"}) fs::create_directories(box / part);
    const fs::path at = box / "mnt";
    const fs::path held = fs::relative(session_, home());
    const fs::path codex_home = home();
    const fs::path home_root = root_;
    const fs::path bound_home = box / "bind" / fs::relative(codex_home, home_root);
    const fs::path bound_work = box / "bind" / fs::relative(box / "work", home_root);
    // Set in the child that names the folder, before its mount.
    auto descriptor = std::make_shared<int>(-1);
    const GoneName names[] = {
        {"/proc/self/fd/N, the descriptor closed after the mount",
         [=] {
             *descriptor = ::open(codex_home.c_str(), O_PATH | O_DIRECTORY);
             return "upperdir=/proc/self/fd/" + std::to_string(*descriptor) +
                    ",workdir=" + (box / "work").string();
         },
         [=] { ::close(*descriptor); }, "/proc/self/fd/"},
        {"a bind mount, unmounted lazily after the mount",
         [=] {
             if (::mount(home_root.c_str(), (box / "bind").c_str(), nullptr, MS_BIND, nullptr) != 0)
                 throw std::runtime_error("cannot bind");
             return "upperdir=" + bound_home.string() + ",workdir=" + bound_work.string();
         },
         [=] { ::umount2((box / "bind").c_str(), MNT_DETACH); }, bound_home.string()},
    };
    const auto tree = file_snapshot(home(), false);
    for (const GoneName& gone : names) {
        for (const bool writing : {true, false}) {
            SCOPED_TRACE(std::string(gone.name) +
                         (writing ? ", a session file written through it" : ", only mounted"));
            std::unique_ptr<HoldingChild> codex;
            try {
                codex = codex_beside_gone_name(gone, box, at, held, writing);
            } catch (const std::runtime_error&) {
                GTEST_SKIP() << "this machine lets no test mount an overlay of the Codex home";
            }
            for (const auto& [command, args, again] :
                 {std::tuple{"sync_codex_history", nlohmann::json::object(), "synchronize again"},
                  std::tuple{"restore_codex_history_backup", nlohmann::json{{"backupId", backup_id}},
                             "restore again"}}) {
                SCOPED_TRACE(command);
                const app::Reply reply = call(command, args);
                ASSERT_FALSE(reply.resolved()) << reply.value().dump();
                const std::string message = reply.value()["message"];
                const std::string pid = std::to_string(codex->pid());
                if (writing) {
                    EXPECT_EQ(message, "codex (process " + pid + ") has " + util::shown_path(session_) +
                                           " open. Close Codex, then " + again + ".");
                    continue;
                }
                const std::string opening = "An overlay mounted at " + at.string() +
                                            " (seen by codex, process " + pid + ") is made of ";
                const std::string why =
                    "cannot be found (named through a link or a mount since gone, or on a file system that "
                    "does not answer)";
                const std::string closing = ", which " + why + ", so it may be " +
                                            util::shown_path(codex_home) +
                                            " or a folder in it. Unmount it, then " + again + ".";
                EXPECT_TRUE(message.starts_with(opening + gone.shown)) << message;
                EXPECT_TRUE(message.ends_with(closing)) << message;
            }
            ASSERT_TRUE(codex->stop_child());
        }
    }
    EXPECT_EQ(file_snapshot(home(), false), tree) << "nothing changed";
    const app::Reply after = call("sync_codex_history", nlohmann::json::object());
    EXPECT_TRUE(after.resolved()) << "the overlay gone, a sync runs: " << after.value().dump();
}

// In a child whose Codex home sits on a tmpfs of its own at `home_fs`: the overlay's upper folder is
// the home, named through `link` (on the test's file system, leading onto the tmpfs); the replies
// of the sync and the restore while "codex" keeps a session file open through the overlay, then
// while it only has it mounted, then with the overlay gone.
std::string replies_with_home_on_own_tmpfs(const fs::path& home_fs, const fs::path& link,
                                           const fs::path& box) {
    const fs::path codex_home = home_fs / ".codex";
    setenv("CODEX_HOME", codex_home.c_str(), 1);
    CodexHomeBuilder builder(codex_home);
    builder.config("morvale");
    builder.database("state_5.sqlite", {{"t1", "openai", 0}});
    const fs::path session = builder.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    fs::create_directories(home_fs / "work");
    HistoryCommandsInChild commands;
    nlohmann::json replies;
    const nlohmann::json first = commands.call("sync_codex_history");
    replies["first sync"] = first;
    if (!first["resolved"].get<bool>()) return replies.dump();
    const std::string backup_id =
        fs::path(first["value"]["backupDir"].get<std::string>()).filename().string();
    struct stat home_info {};
    struct stat link_info {};
    replies["home on a file system of its own"] = ::stat(codex_home.c_str(), &home_info) == 0 &&
                                                  ::lstat(link.c_str(), &link_info) == 0 &&
                                                  home_info.st_dev != link_info.st_dev;
    const std::string options = "lowerdir=" + (box / "low").string() +
                                ",upperdir=" + (link / ".codex").string() +
                                ",workdir=" + (home_fs / "work").string();
    for (const bool writing : {true, false}) {
        const Case c{"", "/", options, writing};
        std::unique_ptr<HoldingChild> codex;
        try {
            codex = codex_beside_overlay(c, box / "mnt", fs::relative(session, codex_home));
        } catch (const std::runtime_error&) {
            replies["overlay refused"] = true;
            return replies.dump();
        }
        nlohmann::json held;
        held["pid"] = codex->pid();
        held["sync"] = commands.call("sync_codex_history");
        held["restore"] = commands.call("restore_codex_history_backup", {{"backupId", backup_id}});
        held["stopped"] = codex->stop_child();
        replies[writing ? "written through" : "only mounted"] = held;
    }
    replies["after"] = commands.call("sync_codex_history");
    return replies.dump();
}

TEST(OverlayLayersOnOwnFileSystem,
     AnUpperFolderNamedThroughALinkOntoTheHomesTmpfsIsFoundWithOrWithoutADescriptor) {
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    varnel::testing::TempHome home;
    const fs::path home_fs = home.root() / "home-fs";
    const fs::path box = home.root() / "box";
    for (const fs::path& folder : {home_fs, box / "low", box / "mnt"}) fs::create_directories(folder);
    const fs::path link = box / "linked-home";
    fs::create_directory_symlink(home_fs, link);

    const varnel::testing::OwnMountRun run = varnel::testing::run_on_own_tmpfs(
        home_fs, [&] { return replies_with_home_on_own_tmpfs(home_fs, link, box); }, 120);
    ASSERT_TRUE(run.mounted) << "the tmpfs could not be mounted";
    ASSERT_TRUE(run.ended) << run.output;
    const nlohmann::json replies = nlohmann::json::parse(run.output);
    ASSERT_TRUE(replies["first sync"]["resolved"]) << replies.dump();
    if (replies.contains("overlay refused"))
        GTEST_SKIP() << "this machine lets no test mount an overlay of the Codex home";
    ASSERT_TRUE(replies["home on a file system of its own"]) << "the link leads onto another file system";

    const fs::path codex_home = home_fs / ".codex";
    const std::string session = util::shown_path(codex_home / "sessions/2025/09/30/rollout-t1.jsonl");
    for (const bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "the session file written through it" : "only mounted");
        const nlohmann::json& held = replies[writing ? "written through" : "only mounted"];
        const std::string pid = std::to_string(held["pid"].get<std::int64_t>());
        for (const auto& [command, again] :
             {std::pair{"sync", "synchronize again"}, std::pair{"restore", "restore again"}}) {
            SCOPED_TRACE(command);
            ASSERT_FALSE(held[command]["resolved"]) << held[command].dump();
            const std::string expected =
                writing
                    ? "codex (process " + pid + ") has " + session + " open. Close Codex, then " + again + "."
                    : "An overlay mounted at " + (box / "mnt").string() + " (seen by codex, process " + pid +
                          ") is made of " + (link / ".codex").string() + ", which may be " +
                          util::shown_path(codex_home) + " or a folder in it. Unmount it, then " + again +
                          ".";
            EXPECT_EQ(held[command]["value"]["message"], expected);
        }
        EXPECT_TRUE(held["stopped"]);
    }
    EXPECT_TRUE(replies["after"]["resolved"]) << "the overlay gone, a sync runs: " << replies["after"].dump();
}

}  // namespace
}  // namespace varnel::codex_sync
