// A restore through the commands after the user put a link where a session folder or a session file
// was: the link is named in the answer and what it leads to is never written, nor waited on when
// it leads into a file system that never answers; the other files are put back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/management.hpp"
#include "support/hung_mount.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

class RestoreThroughLinks : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 1}});
        linked_ = builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        other_ = builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
        other_before_ = read_text(other_);
    }

    // A sync, so that a restore of its backup has the first lines to put back; the backup's id.
    std::string synced_backup() {
        const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
        EXPECT_TRUE(synced.resolved()) << synced.value().dump();
        return fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
    }

    static bool warns(const nlohmann::json& answer, const std::string& text) {
        const nlohmann::json& warnings = answer["warnings"];
        return warnings.is_array() && std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    }

    fs::path linked_, other_;
    std::string other_before_;
};

enum class Linked { day_folder, month_folder, session_file };

struct LinkCase {
    const char* name;
    Linked linked;
};

constexpr LinkCase link_cases[] = {
    {"a day folder moved away, a link left in its place", Linked::day_folder},
    {"a month folder moved away, a link left in its place", Linked::month_folder},
    {"a session file replaced by a link to a file outside", Linked::session_file},
};

// Where the link is, relative to the Codex home, and what stands at it.
fs::path link_place(Linked linked) {
    switch (linked) {
        case Linked::day_folder:
            return "sessions/2025/09/30";
        case Linked::month_folder:
            return "sessions/2025/09";
        case Linked::session_file:
            return "sessions/2025/09/30/rollout-t1.jsonl";
    }
    return {};
}

std::string link_warning(const fs::path& home, Linked linked) {
    return util::shown_path(home / link_place(linked)) +
           " is a link: not followed, the session files it leads to are left as they are";
}

TEST_F(RestoreThroughLinks, ALinkOnTheWayIsNamedAndWhatItLeadsToStaysAsItIs) {
    for (const LinkCase& c : link_cases) {
        SCOPED_TRACE(c.name);
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
        const std::string backup_id = synced_backup();

        // The user keeps the folder (or the file) in a folder of their own from now on.
        const fs::path moved_from = home() / link_place(c.linked);
        const fs::path moved_to = root_ / "dotfiles" / "01";
        fs::create_directories(moved_to.parent_path());
        fs::rename(moved_from, moved_to);
        fs::create_symlink(moved_to, moved_from);
        const std::string outside =
            c.linked == Linked::session_file ? read_text(moved_to) : read_text(linked_);

        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id}});
        ASSERT_TRUE(restored.resolved()) << restored.value().dump();
        EXPECT_TRUE(warns(restored.value(), link_warning(home(), c.linked))) << restored.value().dump();
        EXPECT_EQ(restored.value()["restoredSessionFiles"], 1) << "only the file reached without a link";
        EXPECT_EQ(read_text(other_), other_before_);
        EXPECT_EQ(c.linked == Linked::session_file ? read_text(moved_to) : read_text(linked_), outside)
            << "nothing written through the link";
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(moved_from)));
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "dotfiles"))
            EXPECT_EQ(entry.path().string().find(".history-restore-tmp"), std::string::npos) << entry.path();

        fs::remove(moved_from);
        fs::remove_all(root_ / "dotfiles");
        fs::remove_all(home() / "sessions");
    }
}

// Every file of the user's, laid out below `folder`, with its content: what a command must leave as it is.
std::map<std::string, std::string> contents_below(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        found[relative] = entry.is_regular_file() ? read_text(entry.path()) : std::string("<folder>");
    }
    return found;
}

// The program's own places in the Codex home, each made a link to a folder or file of the user's:
// every command that would write there is refused, naming the link, and what it leads to stays as
// it is.
TEST_F(RestoreThroughLinks, TheProgramsOwnPlacesAreNeverWrittenThroughALink) {
    const std::string backup_id = synced_backup();
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere / "kept");
    write_text(elsewhere / "notes.txt", "the user's own\n");

    // The backups' folder moved elsewhere, a link left in its place; the backup it holds is still there.
    const fs::path backups = history_backups_root(home());
    fs::rename(backups, elsewhere / "provider-sync");
    fs::create_symlink(elsewhere / "provider-sync", backups);
    const auto before = contents_below(elsewhere);
    const std::string refused = "Links are not allowed in managed history paths: " + backups.string();
    struct Command {
        const char* name;
        nlohmann::json arguments;
    };
    const Command commands[] = {
        {"restore_codex_history_backup", {{"backupId", backup_id}}},
        {"sync_codex_history", nlohmann::json::object()},
        {"prune_codex_history_backups", {{"keepCount", 1}}},
    };
    builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    for (const Command& command : commands) {
        SCOPED_TRACE(command.name);
        const app::Reply reply = call(command.name, command.arguments);
        ASSERT_FALSE(reply.resolved()) << reply.value().dump();
        EXPECT_EQ(reply.value()["message"], refused);
        EXPECT_EQ(contents_below(elsewhere), before) << "nothing written through the link";
    }
    fs::remove(backups);

    // The settings file a link to a file of the user's: saving refuses, and that file keeps its text.
    const fs::path settings = home() / "drossmere-history-settings.json";
    fs::create_symlink(elsewhere / "notes.txt", settings);
    const app::Reply saved =
        call("save_codex_history_settings",
             {{"settings", {{"keepCount", 3}, {"pinnedProjects", nlohmann::json::array()}}}});
    ASSERT_FALSE(saved.resolved()) << saved.value().dump();
    EXPECT_EQ(saved.value()["message"],
              "Links are not allowed in managed history paths: " + settings.string());
    EXPECT_EQ(read_text(elsewhere / "notes.txt"), "the user's own\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings)));
}

// The restore as the page calls it, in a child beside a hung mount: a registry and a pool of the
// child's own.
std::string restore_reply_beside_hung_mount(const std::string& backup_id) {
    return HistoryCommandsInChild().call("restore_codex_history_backup", {{"backupId", backup_id}}).dump();
}

// A link into a FUSE mount that answers nothing, where a session file or its day folder was after
// the sync: the restore answers, naming the link, and puts the other file back.
TEST_F(RestoreThroughLinks, ALinkIntoAHungMountIsNamedAndNeverWaitedOn) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = root_ / "hung";
    for (const Linked linked : {Linked::day_folder, Linked::session_file}) {
        SCOPED_TRACE(linked == Linked::day_folder ? "a day folder" : "a session file");
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
        const std::string backup_id = synced_backup();
        const fs::path link = home() / link_place(linked);
        fs::remove_all(link);
        fs::create_directories(hung);
        fs::create_symlink(linked == Linked::day_folder ? hung : hung / "rollout-t1.jsonl", link);

        const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
            hung, [&] { return restore_reply_beside_hung_mount(backup_id); });
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "the restore waited on the hung mount";
        const nlohmann::json reply = nlohmann::json::parse(run.output);
        ASSERT_TRUE(reply["resolved"]) << reply.dump();
        EXPECT_TRUE(warns(reply["value"], link_warning(home(), linked))) << reply.dump();
        EXPECT_EQ(reply["value"]["restoredSessionFiles"], 1);
        EXPECT_EQ(read_text(other_), other_before_);

        // No lock is left behind: the next run goes ahead.
        fs::remove(link);
        const app::Reply again = call("sync_codex_history", nlohmann::json::object());
        EXPECT_TRUE(again.resolved()) << again.value().dump();
        fs::remove_all(home() / "sessions");
    }
}

}  // namespace
}  // namespace varnel::codex_sync
