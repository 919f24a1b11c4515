// The history sync and restore through the commands while a program of the test's own holds a file
// of the Codex home as Codex does (a session file open for appending and written to, the state
// database open in write-ahead-log mode and written to): each refuses before it changes anything,
// naming the program, its id and the file, no line or row is lost, and each works once the program
// has ended. The dialogs' status names the same holders.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/sync_operation.hpp"
#include "support/eventually.hpp"
#include "support/holding_child.hpp"
#include "support/hung_mount.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using varnel::testing::HoldingChild;

class HistoryHolders : public HistoryCommandTest<> {
protected:
    void SetUp() override {
        builder_.config("morvale");
        builder_.database("state_5.sqlite", {{"t1", "openai", 0}, {"t2", "openai", 1}});
        builder_.database("history.sqlite", {{"t1", "openai", 0}});
        session_ = builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        archived_ = builder_.rollout("archived_sessions/rollout-t2.jsonl", "openai");
        builder_.global_state(R"({"electron-saved-workspace-roots":[]})");
    }

    std::size_t backup_count() const {
        const fs::path folder = home() / "backups_state" / "provider-sync";
        if (!fs::exists(folder)) return 0;
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }

    static std::string refusal(const HoldingChild& child, const fs::path& file, const char* again,
                               const std::string& program = "codex", const char* close = "Close Codex") {
        return program + " (process " + std::to_string(child.pid()) + ") has " + util::shown_path(file) +
               " open. " + close + ", then " + again + ".";
    }

    fs::path session_, archived_;
};

// Codex in a conversation: the session file open for appending, a numbered line written each tick.
std::unique_ptr<HoldingChild> codex_writing_session(const fs::path& session) {
    auto fd = std::make_shared<int>(-1);
    auto count = std::make_shared<int>(0);
    return std::make_unique<HoldingChild>(
        "codex",
        [session, fd] {
            *fd = ::open(session.c_str(), O_WRONLY | O_APPEND);
            if (*fd < 0) throw std::runtime_error("cannot open the session file");
        },
        [fd, count] {
            const std::string line = R"({"type":"response_item","seq":)" + std::to_string((*count)++) + "}\n";
            if (::write(*fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        });
}

// Codex's state database open in write-ahead-log mode, a numbered conversation committed each tick.
std::unique_ptr<HoldingChild> codex_writing_database(const fs::path& database) {
    auto connection = std::make_shared<std::unique_ptr<SQLite::Database>>();
    auto count = std::make_shared<int>(0);
    return std::make_unique<HoldingChild>(
        "codex",
        [database, connection] {
            *connection = std::make_unique<SQLite::Database>(database.string(), SQLite::OPEN_READWRITE);
            (*connection)->exec("PRAGMA journal_mode=WAL");
            (*connection)->exec("PRAGMA busy_timeout=5000");
        },
        [connection, count] {
            (*connection)
                ->exec("INSERT INTO threads (id, model_provider) VALUES ('w" + std::to_string((*count)++) +
                       "', 'openai')");
        });
}

// The numbered lines after the session file's first line: how many, and whether they run 0, 1, …
std::pair<int, bool> numbered_lines(const fs::path& session) {
    std::istringstream lines(read_text(session));
    std::string line;
    int count = 0;
    bool in_order = true;
    while (std::getline(lines, line)) {
        const auto at = line.find(R"("seq":)");
        if (at == std::string::npos) continue;
        in_order = in_order && std::stoi(line.substr(at + 6)) == count;
        ++count;
    }
    return {count, in_order};
}

// The committed conversations "w0", "w1", …: how many, and whether none is missing.
std::pair<int, bool> numbered_rows(const fs::path& database) {
    SQLite::Database db(database.string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement query(db,
                            "SELECT count(*), coalesce(max(cast(substr(id, 2) AS INTEGER)), -1) FROM threads "
                            "WHERE id LIKE 'w%'");
    query.executeStep();
    const int count = query.getColumn(0).getInt();
    return {count, query.getColumn(1).getInt() == count - 1};
}

TEST_F(HistoryHolders, ASyncUnderAWrittenSessionFileRefusesNamingItsHolderAndLosesNoLine) {
    const std::string first_line = read_text(session_).substr(0, read_text(session_).find('\n'));
    auto codex = codex_writing_session(session_);
    ASSERT_TRUE(varnel::testing::eventually([&] { return numbered_lines(session_).first > 0; }));
    const auto tree_before = file_snapshot(home(), false);
    const auto rows_before = thread_rows(home() / "state_5.sqlite");

    const app::Reply status = call("codex_desktop_running", nlohmann::json::object());
    ASSERT_TRUE(status.resolved());
    nlohmann::ordered_json holder = nlohmann::ordered_json::object();
    holder["program"] = "codex";
    holder["pid"] = codex->pid();
    holder["file"] = util::shown_path(session_);
    holder["isCodex"] = true;
    EXPECT_EQ(status.value()["holders"].dump(), "[" + holder.dump() + "]");
    EXPECT_TRUE(status.value()["running"].is_boolean());

    const app::Reply preview = call("sync_codex_history", {{"options", {{"dryRun", true}}}});
    EXPECT_TRUE(preview.resolved()) << "a preview changes nothing, so it runs: " << preview.value().dump();

    const app::Reply refused = call("sync_codex_history", nlohmann::json::object());
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value()["message"], refusal(*codex, session_, "synchronize again"));
    EXPECT_EQ(backup_count(), 0u) << "no backup made";
    EXPECT_EQ(thread_rows(home() / "state_5.sqlite"), rows_before);
    EXPECT_FALSE(fs::exists(home() / "tmp" / "provider-sync.lock"));
    const int written_at_refusal = numbered_lines(session_).first;
    ASSERT_TRUE(varnel::testing::eventually([&] {
        return numbered_lines(session_).first > written_at_refusal;
    })) << "Codex goes on writing into the session file every reader opens";

    ASSERT_TRUE(codex->stop_child());
    const auto [written, in_order] = numbered_lines(session_);
    EXPECT_GT(written, 0);
    EXPECT_TRUE(in_order) << "every line Codex wrote is in the session file";
    EXPECT_EQ(read_text(session_).substr(0, first_line.size()), first_line);
    auto tree_after = file_snapshot(home(), false);
    tree_after[fs::relative(session_, home()).string()] =
        tree_before.at(fs::relative(session_, home()).string());
    EXPECT_EQ(tree_after, tree_before) << "nothing but Codex's own lines changed";

    const app::Reply free_status = call("codex_desktop_running", nlohmann::json::object());
    EXPECT_EQ(free_status.value()["holders"].dump(), "[]");
    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    EXPECT_NE(read_text(session_).find(R"("model_provider":"morvale")"), std::string::npos);
    EXPECT_EQ(numbered_lines(session_), std::make_pair(written, true));
}

TEST_F(HistoryHolders, ARestoreUnderAWrittenDatabaseRefusesNamingItsHolderAndLosesNoRow) {
    const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(synced.resolved()) << synced.value().dump();
    const std::string backup_id =
        fs::path(synced.value()["backupDir"].get<std::string>()).filename().string();
    const fs::path database = home() / "state_5.sqlite";
    const auto sessions_before = file_snapshot(home(), false);
    const std::size_t backups_before = backup_count();

    auto codex = codex_writing_database(database);
    ASSERT_TRUE(varnel::testing::eventually([&] { return numbered_rows(database).first > 0; }));
    const app::Reply refused = call("restore_codex_history_backup", {{"backupId", backup_id}});
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value()["message"], refusal(*codex, database, "restore again"));
    const int committed_at_refusal = numbered_rows(database).first;
    ASSERT_TRUE(varnel::testing::eventually([&] {
        return numbered_rows(database).first > committed_at_refusal;
    })) << "Codex goes on committing into the database every reader opens";
    ASSERT_TRUE(codex->stop_child());

    const auto [written, none_missing] = numbered_rows(database);
    EXPECT_GT(written, 0);
    EXPECT_TRUE(none_missing) << "every row Codex committed is in the database every reader opens";
    EXPECT_EQ(backup_count(), backups_before) << "no safety backup made";
    EXPECT_EQ(file_snapshot(home(), false), sessions_before);
    for (const std::string& row : thread_rows(database)) {
        if (row.starts_with("t")) {
            EXPECT_NE(row.find("|morvale|"), std::string::npos) << row;
        }
    }

    const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id}});
    ASSERT_TRUE(restored.resolved()) << restored.value().dump();
    EXPECT_NE(read_text(session_).find(R"("model_provider":"openai")"), std::string::npos);
}

// Each file a sync would change, held open by a program that only reads it, refuses the sync by
// that file's name; a file the sync does not touch does not.
TEST_F(HistoryHolders, EachFileASyncChangesRefusesItWhileHeld) {
    SQLite::Database((home() / "history.sqlite").string(), SQLite::OPEN_READWRITE)
        .exec("PRAGMA journal_mode=WAL");
    write_text(home() / "history.sqlite-wal", "");
    const fs::path outside = home() / "notes.txt";
    write_text(outside, "mine\n");
    write_text(home() / "thread_history_1.sqlite", "");
    write_text(home() / "thread_history_1.sqlite-wal", "");
    struct Case {
        const char* name;
        fs::path held;
        bool refused;
    };
    const Case cases[] = {
        {"an archived session", archived_, true},
        {"the global state", home() / ".codex-global-state.json", true},
        {"the history database's log", home() / "history.sqlite-wal", true},
        {"the turn index", home() / "thread_history_1.sqlite", true},
        {"the turn index's log", home() / "thread_history_1.sqlite-wal", true},
        {"a file the sync does not touch", outside, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path held = c.held;
        HoldingChild reader("codex", [held] {
            if (::open(held.c_str(), O_RDONLY) < 0) throw std::runtime_error("cannot open");
        });
        const app::Reply reply = call("sync_codex_history", nlohmann::json::object());
        if (c.refused) {
            ASSERT_FALSE(reply.resolved());
            EXPECT_EQ(reply.value()["message"], refusal(reader, held, "synchronize again"));
        } else {
            EXPECT_TRUE(reply.resolved()) << reply.value().dump();
        }
    }
}

// Each refusal names the program that holds the file, and asks to close Codex only when it is
// Codex; here each holds a session file through a hard link outside the Codex home, a name the
// sync never uses.
TEST_F(HistoryHolders, ARefusalAsksToCloseCodexOnlyWhenCodexHoldsTheFile) {
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    const std::string backup_id = fs::path(first.value()["backupDir"].get<std::string>()).filename().string();
    const std::size_t backups = backup_count();
    const auto tree = file_snapshot(home(), false);
    const fs::path elsewhere = home().parent_path() / "elsewhere-session.jsonl";
    fs::create_hard_link(session_, elsewhere);
    struct Case {
        const char* program;
        bool is_codex;
    };
    const Case cases[] = {
        {"codex", true},    {"codex-app-serve", true},  // Codex's app server, its name cut at 15 characters
        {"python3", false}, {"cc-switch", false},      {"Obsidian", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        HoldingChild holder(c.program, [elsewhere] {
            if (::open(elsewhere.c_str(), O_WRONLY | O_APPEND) < 0) throw std::runtime_error("cannot open");
        });
        const char* close = c.is_codex ? "Close Codex" : "Close that program";
        const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
        ASSERT_FALSE(synced.resolved());
        EXPECT_EQ(synced.value()["message"],
                  refusal(holder, session_, "synchronize again", c.program, close));
        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id}});
        ASSERT_FALSE(restored.resolved());
        EXPECT_EQ(restored.value()["message"], refusal(holder, session_, "restore again", c.program, close));

        const app::Reply status = call("codex_desktop_running", nlohmann::json::object());
        ASSERT_EQ(status.value()["holders"].size(), 1u) << status.value().dump();
        EXPECT_EQ(status.value()["holders"][0]["program"], c.program);
        EXPECT_EQ(status.value()["holders"][0]["file"], util::shown_path(session_));
        EXPECT_EQ(status.value()["holders"][0]["isCodex"], c.is_codex);
    }
    EXPECT_EQ(backup_count(), backups) << "no backup made";
    EXPECT_EQ(file_snapshot(home(), false), tree) << "nothing changed";
}

// A program of the test's own in a mount namespace of its own, named "codex": it holds `held` as
// the case says, then closes what it need not keep.
struct OverlayOrMap {
    const char* name;
    bool overlay;  // reached through an overlay whose upper folder is the Codex home
    bool mapped;   // mapped into memory, its descriptor closed
};

std::unique_ptr<HoldingChild> codex_holding(const OverlayOrMap& way, const fs::path& home,
                                            const fs::path& box, const fs::path& held) {
    for (const char* part : {"empty", "work", "mnt"}) fs::create_directories(box / part);
    return std::make_unique<HoldingChild>("codex", [=] {
        fs::path place = held;
        if (way.overlay) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error("no mount namespace of its own");
            const std::string options = "lowerdir=" + (box / "empty").string() +
                                        ",upperdir=" + home.string() + ",workdir=" + (box / "work").string();
            if (::mount("overlay", (box / "mnt").c_str(), "overlay", 0, options.c_str()) != 0)
                throw std::runtime_error("cannot mount the overlay");
            place = box / "mnt" / fs::relative(held, home);
        }
        const int fd = ::open(place.c_str(), way.mapped ? O_RDONLY : O_WRONLY | O_APPEND);
        if (fd < 0) throw std::runtime_error("cannot open");
        if (way.mapped) {
            if (::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED)
                throw std::runtime_error("cannot map");
            ::close(fd);
        }
    });
}

// Codex writing a session file through an overlay of the Codex home in a mount namespace of its
// own, or with a session file or the state database only mapped into memory: the sync and the
// restore refuse, naming it, and change nothing.
TEST_F(HistoryHolders, ASyncAndARestoreRefuseCodexThroughAnOverlayOrAMemoryMap) {
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this machine lets no test mount in a namespace of its own (needs root)";
    const app::Reply first = call("sync_codex_history", nlohmann::json::object());
    ASSERT_TRUE(first.resolved()) << first.value().dump();
    const std::string backup_id = fs::path(first.value()["backupDir"].get<std::string>()).filename().string();
    const std::size_t backups = backup_count();
    const auto tree = file_snapshot(home(), false);
    struct Case {
        OverlayOrMap way;
        fs::path held;
    };
    const Case cases[] = {
        {{"a session file written through an overlay", true, false}, session_},
        {{"a session file mapped", false, true}, session_},
        {{"the state database mapped", false, true}, home() / "state_5.sqlite"},
        {{"the state database mapped through an overlay", true, true}, home() / "state_5.sqlite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way.name);
        const fs::path box = root_ / "box";
        fs::remove_all(box);
        std::unique_ptr<HoldingChild> codex;
        try {
            codex = codex_holding(c.way, home(), box, c.held);
        } catch (const std::runtime_error&) {
            GTEST_SKIP() << "this machine lets no test mount an overlay of the Codex home";
        }
        const app::Reply synced = call("sync_codex_history", nlohmann::json::object());
        ASSERT_FALSE(synced.resolved());
        EXPECT_EQ(synced.value()["message"], refusal(*codex, c.held, "synchronize again"));
        const app::Reply restored = call("restore_codex_history_backup", {{"backupId", backup_id}});
        ASSERT_FALSE(restored.resolved());
        EXPECT_EQ(restored.value()["message"], refusal(*codex, c.held, "restore again"));
        ASSERT_TRUE(codex->stop_child());
    }
    EXPECT_EQ(backup_count(), backups) << "no backup made";
    fs::remove_all(root_ / "box");
    EXPECT_EQ(file_snapshot(home(), false), tree) << "nothing changed";
}

// The commands as the page calls them, in a child process beside a hung mount: a registry and a
// pool of the child's own (the test's pool threads are not in it).
std::string history_replies_beside_hung_mount(const std::string& backup_id) {
    HistoryCommandsInChild commands;
    nlohmann::json replies;
    replies["status"] = commands.call("codex_desktop_running");
    replies["inspection"] = commands.call("inspect_codex_history");
    replies["sync"] = commands.call("sync_codex_history");
    replies["restore"] = commands.call("restore_codex_history_backup", {{"backupId", backup_id}});
    return replies.dump();
}

bool has_warning(const nlohmann::json& reply, const std::string& text) {
    const nlohmann::json& warnings = reply["value"]["warnings"];
    return warnings.is_array() && std::find(warnings.begin(), warnings.end(), text) != warnings.end();
}

// A FUSE mount that answers nothing, on a folder of the sessions or behind a link named as a session
// file: the status, the inspection, the sync and the restore each answer. The folder is named as
// not checked and the sync goes on beside it; the link is named, never followed, and no session
// file is rewritten beside it; a restore that would put a file back below the mount is refused,
// naming it.
TEST_F(HistoryHolders, NoHistoryCommandWaitsOnAHungMountBelowTheSessions) {
    if (!varnel::testing::can_mount_hung_fuse())
        GTEST_SKIP() << "this machine lets no test make a FUSE mount of its own (needs root and /dev/fuse)";
    const fs::path hung = home() / "sessions" / "2025" / "10";
    const fs::path link = home() / "sessions" / "2025" / "09" / "30" / "rollout-hung.jsonl";
    const fs::path below = hung / "rollout-t3.jsonl";
    enum class Layout { folder, link, backed_up_below };
    struct Case {
        const char* name;
        Layout layout;
    };
    for (const Case c :
         {Case{"a hung mount on a folder of the sessions", Layout::folder},
          Case{"a session file that is a link into a hung mount", Layout::link},
          Case{"a hung mount over a session file the backup holds", Layout::backed_up_below}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hung);
        fs::remove(link);
        if (c.layout == Layout::backed_up_below)
            builder_.rollout(fs::relative(below, home()).string(), "openai");
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl",
                         "openai");  // a sync that changes nothing keeps no backup
        const app::Reply before = call("sync_codex_history", nlohmann::json::object());
        ASSERT_TRUE(before.resolved()) << before.value().dump();
        const std::string backup_id =
            fs::path(before.value()["backupDir"].get<std::string>()).filename().string();
        builder_.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");  // for the next sync to change
        fs::create_directories(hung);
        if (c.layout == Layout::link) fs::create_symlink(below, link);

        const varnel::testing::HungMountRun run = varnel::testing::run_beside_hung_mount(
            hung, [&] { return history_replies_beside_hung_mount(backup_id); });
        ASSERT_TRUE(run.mounted) << "the hung mount could not be made";
        ASSERT_TRUE(run.ended) << "a command waited on the hung mount";
        const nlohmann::json replies = nlohmann::json::parse(run.output);
        EXPECT_EQ(replies["status"]["value"]["holders"], nlohmann::json::array());
        ASSERT_TRUE(replies["inspection"]["resolved"]) << replies.dump();
        if (c.layout == Layout::link) {
            const std::string refused = "Links are not allowed in managed history paths: " + link.string();
            EXPECT_TRUE(has_warning(replies["inspection"], refused)) << replies["inspection"].dump();
            ASSERT_TRUE(replies["sync"]["resolved"]) << replies["sync"].dump();
            EXPECT_TRUE(has_warning(replies["sync"], refused))
                << "no session file rewritten: " << replies["sync"].dump();
        } else {
            const std::string unchecked =
                util::shown_path(hung) +
                " is on another file system: not checked, its session files are left "
                "as they are";
            EXPECT_TRUE(has_warning(replies["inspection"], unchecked)) << replies["inspection"].dump();
            ASSERT_TRUE(replies["sync"]["resolved"]) << replies["sync"].dump();
            EXPECT_TRUE(has_warning(replies["sync"], unchecked)) << replies["sync"].dump();
        }
        if (c.layout == Layout::backed_up_below) {
            ASSERT_FALSE(replies["restore"]["resolved"]);
            EXPECT_EQ(replies["restore"]["value"]["message"],
                      util::shown_path(hung) + " is on another file system: " + util::shown_path(below) +
                          " is not put back there");
        } else {
            EXPECT_TRUE(replies["restore"]["resolved"]) << replies["restore"].dump();
        }
    }
}

}  // namespace
}  // namespace varnel::codex_sync
