// Session files that are no file the sync can take: a FIFO, a first line longer than a
// session-meta line can be. The inspection answers and names what is no regular file; the sync and
// the restore of its backup leave each such node exactly as it is, and every other session file is
// synchronized as usual. A link to /dev/zero is named, never followed, and no session file is rewritten.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/inspection.hpp"
#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;

enum class OddSession { fifo, link_to_dev_zero, long_first_line };

struct OddSessionCase {
    const char* name;
    OddSession kind;
    bool named;  // named in the warnings as no regular file
};

// A link (to /dev/zero, say) is no such case: it is never followed, and refuses the sync (below).
const OddSessionCase odd_session_cases[] = {
    {"a FIFO", OddSession::fifo, true},
    {"a first line longer than the bound", OddSession::long_first_line, false},
};

void lay_out(const fs::path& path, OddSession kind) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case OddSession::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case OddSession::link_to_dev_zero:
            // Read only: nothing is ever written through this link.
            fs::create_symlink("/dev/zero", path);
            break;
        case OddSession::long_first_line: {
            std::string line = R"({"type":"session_meta","payload":{"model_provider":"azure","pad":")";
            line.append(max_session_meta_bytes, 'x');
            write_text(path, line + "\"}}\n{\"type\":\"event_msg\"}\n");
            break;
        }
    }
}

// What a node is, without following a link: its type, inode and, for a file, its bytes.
struct Node {
    mode_t mode = 0;
    ino_t inode = 0;
    std::string bytes;
    bool operator==(const Node&) const = default;
};

Node node_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    Node node{info.st_mode, info.st_ino, {}};
    if (S_ISREG(info.st_mode)) node.bytes = read_text(path);
    return node;
}

bool names(const std::vector<std::string>& warnings, const std::string& text) {
    for (const std::string& warning : warnings) {
        if (warning == text) return true;
    }
    return false;
}

class OddSessionFiles : public ::testing::TestWithParam<OddSessionCase> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/varnel-codex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        builder_.emplace(root_ / ".codex");
        builder_->config("morvale");
        builder_->database("state_5.sqlite", {{"t1", "openai", 1}, {"t2", "openai", 1}});
        builder_->rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
        builder_->rollout("archived_sessions/rollout-t2.jsonl", "openai");
        // Among the others, in a session folder and in the archive.
        odd_ = {home() / "sessions/2025/09/30/rollout-odd.jsonl",
                home() / "archived_sessions/rollout-odd.jsonl"};
        for (const fs::path& path : odd_) lay_out(path, GetParam().kind);
    }
    void TearDown() override { fs::remove_all(root_); }

    const fs::path& home() const { return builder_->home(); }

    fs::path root_;
    std::optional<CodexHomeBuilder> builder_;
    std::vector<fs::path> odd_;
};

TEST_P(OddSessionFiles, InspectionAnswersAndNamesThem) {
    auto report = inspect_codex_history(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->session_files, 2u);
    EXPECT_EQ(report->archived_session_files, 2u);
    EXPECT_EQ(report->rollout_providers, std::vector<std::string>{"openai"});
    for (const fs::path& path : odd_) {
        EXPECT_EQ(names(report->warnings, util::shown_path(path) + " is not a regular file"),
                  GetParam().named)
            << path;
    }
}

TEST_P(OddSessionFiles, SyncAndRestoreLeaveThemAsTheyAre) {
    std::vector<Node> before;
    for (const fs::path& path : odd_) before.push_back(node_of(path));

    auto report = run_provider_sync(home(), HistorySyncOptions{});
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->skipped_locked_rollout_files, 2u);
    EXPECT_EQ(report->rewritten_session_files, 2u);
    // Each skipped file is named with why.
    ASSERT_EQ(report->skipped_rollout_files.size(), odd_.size());
    for (std::size_t i = 0; i < odd_.size(); ++i) {
        EXPECT_EQ(report->skipped_rollout_files[i].path, util::shown_path(odd_[i]));
        EXPECT_EQ(report->skipped_rollout_files[i].reason,
                  GetParam().named ? RolloutSkipReason::not_regular : RolloutSkipReason::malformed_metadata);
    }
    EXPECT_EQ(report->rollout_providers, std::vector<std::string>{"openai"});
    for (const fs::path& path : odd_) {
        EXPECT_EQ(names(report->warnings, util::shown_path(path) + " is not a regular file"),
                  GetParam().named)
            << path;
    }
    for (const char* synced :
         {"sessions/2025/09/30/rollout-t1.jsonl", "archived_sessions/rollout-t2.jsonl"}) {
        EXPECT_EQ(rollout_file_provider(home() / synced), "morvale") << synced;
    }
    for (std::size_t i = 0; i < odd_.size(); ++i) EXPECT_EQ(node_of(odd_[i]), before[i]) << odd_[i];
    // Nothing was written beside them either: no safety copy, no half-made rewrite.
    for (const fs::path& path : odd_) {
        for (const auto& entry : fs::directory_iterator(path.parent_path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name != path.filename().string() && name.starts_with(path.filename().string()))
                << name;
        }
    }

    ASSERT_EQ(report->backups.size(), 1u);
    auto restored = restore_history_backup(home(), report->backups.front(), HistorySyncOptions{});
    ASSERT_TRUE(restored) << restored.error().message;
    // A file with an overlong first line is a regular file and backed up, but the sync never
    // changed it: the restore leaves it as it is and counts only the two it put back.
    EXPECT_EQ(restored->restored_session_files, 2u);
    for (const char* synced :
         {"sessions/2025/09/30/rollout-t1.jsonl", "archived_sessions/rollout-t2.jsonl"}) {
        EXPECT_EQ(rollout_file_provider(home() / synced), "openai") << synced;
    }
    for (std::size_t i = 0; i < odd_.size(); ++i) EXPECT_EQ(node_of(odd_[i]), before[i]) << odd_[i];
}

INSTANTIATE_TEST_SUITE_P(Cases, OddSessionFiles, ::testing::ValuesIn(odd_session_cases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// A link is never followed, whatever it leads to (a hung mount would hold the reader): the inspection
// names it as the sync refuses it, and the sync rewrites no session file, naming it.
TEST(OddSessionLink, ALinkToADeviceIsNamedNeverFollowedAndNoSessionFileIsRewritten) {
    char pattern[] = "/tmp/varnel-codex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    CodexHomeBuilder builder(root / ".codex");
    builder.config("morvale");
    builder.database("state_5.sqlite", {{"t1", "openai", 1}});
    builder.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    const fs::path link = builder.home() / "sessions/2025/09/30/rollout-odd.jsonl";
    lay_out(link, OddSession::link_to_dev_zero);
    const std::string refused = "Links are not allowed in managed history paths: " + link.string();

    auto inspection = inspect_codex_history(builder.home(), HistorySyncOptions{});
    ASSERT_TRUE(inspection) << inspection.error().message;
    EXPECT_TRUE(names(inspection->warnings, refused));
    EXPECT_EQ(inspection->rollout_providers, std::vector<std::string>{"openai"});

    auto sync = run_provider_sync(builder.home(), HistorySyncOptions{});
    ASSERT_TRUE(sync) << sync.error().message;
    EXPECT_TRUE(names(sync->warnings, refused));
    EXPECT_EQ(rollout_file_provider(builder.home() / "sessions/2025/09/30/rollout-t1.jsonl"), "openai")
        << "no session file is rewritten";
    EXPECT_EQ(node_of(link).mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
    fs::remove_all(root);
}

// SQLite would wait in open() on a FIFO: the inspection passes over it, and the sync, which
// cannot back it up, stops before any write, naming it.
TEST(OddHistoryDatabase, AFifoIsNamedNeverOpened) {
    char pattern[] = "/tmp/varnel-codex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    CodexHomeBuilder builder(root / ".codex");
    builder.config("morvale");
    builder.database("history.sqlite", {{"t1", "openai", 1}});
    builder.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    const fs::path fifo = builder.home() / "state_5.sqlite";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto files = file_snapshot(builder.home(), /*with_databases=*/true);

    auto inspection = inspect_codex_history(builder.home(), HistorySyncOptions{});
    ASSERT_TRUE(inspection) << inspection.error().message;
    EXPECT_EQ(inspection->databases, std::vector<std::string>{(builder.home() / "history.sqlite").string()});

    auto sync = run_provider_sync(builder.home(), HistorySyncOptions{});
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().message, util::shown_path(fifo) + " is not a regular file");
    EXPECT_EQ(file_snapshot(builder.home(), true), files);
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    fs::remove_all(root);
}

TEST(SessionMetaLine, ALineBeyondTheBoundIsMalformedMetadata) {
    char pattern[] = "/tmp/varnel-codex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    struct Case {
        const char* name;
        std::size_t length;
        const char* ending;
        bool read;
    };
    for (const Case& c : {Case{"at the bound", max_session_meta_bytes, "\n", true},
                          Case{"at the bound with CRLF", max_session_meta_bytes, "\r\n", true},
                          Case{"one byte beyond", max_session_meta_bytes + 1, "\n", false},
                          Case{"beyond, without an end", max_session_meta_bytes + 70000, "", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / "rollout.jsonl";
        write_text(file, std::string(c.length, 'x') + c.ending + "{}\n");
        auto line = read_first_rollout_line(file);
        if (c.read) {
            ASSERT_TRUE(line) << line.error().message;
            ASSERT_TRUE(line->has_value());
            EXPECT_EQ((*line)->size(), c.length);
        } else {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error().message,
                      "Malformed session metadata: the first line is longer than 4 MiB");
        }
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace varnel::codex_sync
