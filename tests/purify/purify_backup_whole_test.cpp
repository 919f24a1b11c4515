// What a purify removes or changes is in its backup first, whole, whatever its size: a large
// leftover of the configuration library comes back byte for byte with its mode, a large CC Switch
// database is copied and put back through SQLite, and a file the backup cannot keep (no room, not
// a regular file) is left as it is, its finding saying why, while the other findings go on.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "clients/backups.hpp"
#include "purify/purify_backup.hpp"
#include "purify/purify_execution.hpp"
#include "purify_fixture.hpp"
#include "support/odd_files.hpp"

namespace varnel::purify {
namespace {

using testing::read_text;
using testing::TakenOverHome;
using testing::write_text;
namespace fs = std::filesystem;

constexpr std::uintmax_t mib = 1024 * 1024;

// Bytes that are not all alike, so a copy that lost or moved any shows.
std::string patterned_bytes(std::uintmax_t size) {
    std::string bytes(size, '\0');
    for (std::uintmax_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) % 251);
    return bytes;
}

unsigned mode_of(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::all);
}

// No file the process writes may grow past `bytes` while it lives: a disk that is full as far as
// a copy of anything larger is concerned.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_{};
};

class PurifyBackupWhole : public TakenOverHome {
public:
    clients::BackupOwners owners() const {
        clients::BackupOwners all = clients::client_backup_owners();
        all.push_back(purify_backup_owner(home.root() / "proc"));
        return all;
    }

    std::string shown(const fs::path& path) const {
        return ::varnel::testing::shown_under_home(home.root(), path);
    }

    // Grows CC Switch's database past the read limit with rows of its own.
    void grow_database(std::uintmax_t bytes) const {
        SQLite::Database db(database().string(), SQLite::OPEN_READWRITE);
        db.exec("create table filler (b blob)");
        db.exec("insert into filler values (zeroblob(" + std::to_string(bytes) + "))");
    }

    std::int64_t filler_bytes() const {
        SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("select length(b) from filler").getInt64();
    }

    static const PurifyOutcome* outcome(const PurifyReport& report, const std::string& id) {
        auto found = std::find_if(report.outcomes.begin(), report.outcomes.end(),
                                  [&](const PurifyOutcome& outcome) { return outcome.id == id; });
        return found == report.outcomes.end() ? nullptr : &*found;
    }
};

TEST_F(PurifyBackupWhole, ALargeLeftoverIsKeptWholeAndComesBackWithItsMode) {
    lay_out_everything();
    const fs::path big = library / "big.json";
    const std::string bytes = patterned_bytes(17 * mib);
    write_text(big, bytes);
    fs::permissions(big, fs::perms(0640));

    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {"claude-desktop:orphan:big"});
    ASSERT_TRUE(report.ok()) << report.error().message;
    const PurifyOutcome* cleaned = outcome(*report, "claude-desktop:batch");
    ASSERT_NE(cleaned, nullptr);
    EXPECT_TRUE(cleaned->success) << cleaned->message;
    ASSERT_FALSE(fs::exists(big));

    // Each file once in the manifest, and the backups list counts them so.
    base::Result<clients::BackupManifest> manifest = clients::load_config_backup(report->backup_id);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    std::set<std::string> targets;
    for (const clients::BackupFile& file : manifest->files) targets.insert(file.target);
    EXPECT_EQ(targets.size(), manifest->files.size());
    EXPECT_EQ(targets.count((library / "_meta.json").string()), 1u);
    EXPECT_EQ(targets.count(big.string()), 1u);
    const std::vector<clients::BackupSummary> list = clients::list_config_backup_summaries();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].file_count, targets.size());

    base::Result<std::vector<std::string>> restored =
        clients::restore_config_backup_files(report->backup_id, std::nullopt, owners());
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    ASSERT_TRUE(fs::is_regular_file(big));
    EXPECT_TRUE(read_text(big) == bytes) << "byte for byte";
    EXPECT_EQ(mode_of(big), 0640u);
}

TEST_F(PurifyBackupWhole, ALargeDatabaseIsCopiedAndPutBackThroughSQLite) {
    lay_out_everything();
    grow_database(26 * mib);
    ASSERT_GT(fs::file_size(database()), 26 * mib);
    fs::permissions(database(), fs::perms(0640));

    base::Result<PurifyReport> report = purify_selected_findings(endpoints, {});
    ASSERT_TRUE(report.ok()) << report.error().message;
    for (const PurifyOutcome& outcome : report->outcomes) {
        EXPECT_TRUE(outcome.success) << outcome.id << ": " << outcome.message;
    }
    EXPECT_EQ(provider_rows(), std::vector<std::string>{"c1"});
    EXPECT_EQ(read_text(codex_config).find("takeover.example.com"), std::string::npos);

    ASSERT_TRUE(clients::restore_config_backup_files(report->backup_id, std::nullopt, owners()).ok());
    EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}));
    EXPECT_EQ(filler_bytes(), static_cast<std::int64_t>(26 * mib));
    EXPECT_EQ(mode_of(database()), 0640u);
    SQLite::Database db(database().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("pragma integrity_check").getString(), "ok");
}

TEST_F(PurifyBackupWhole, AFileTheBackupCannotKeepStaysAndOnlyItsFindingsWait) {
    struct Case {
        const char* name;
        std::function<void(PurifyBackupWhole&)> lay_out;
        fs::path file;                       // the file the backup cannot keep
        std::vector<std::string> held_back;  // the findings that wait for it
        std::string reason;                  // in their message, after the file
        std::optional<rlim_t> disk_room;     // how large a file may grow while the purify runs
    };
    const fs::path big = library / "big.json";
    std::vector<Case> cases = {
        {"a leftover larger than the room left",
         [&](PurifyBackupWhole&) { write_text(big, patterned_bytes(17 * mib)); },
         big,
         {"claude-desktop:orphan:big"},
         "File too large",
         8 * mib},
        {"a database larger than the room left",
         [](PurifyBackupWhole& t) { t.grow_database(26 * mib); },
         cc_switch / "cc-switch.db",
         {"cc-switch:provider:p1", "cc-switch:provider:p2"},
         "File too large",
         8 * mib},
        {"a FIFO for CC Switch's settings",
         [&](PurifyBackupWhole&) {
             ::varnel::testing::lay_out_odd_file(cc_switch / "settings.json",
                                                 ::varnel::testing::OddFile::fifo);
         },
         cc_switch / "settings.json",
         {"cc-switch:provider:p1", "cc-switch:provider:p2"},
         shown(cc_switch / "settings.json") + " is not a regular file",
         std::nullopt},
    };
    if (::geteuid() == 0) {
        // A null device of the test's own, never one under /dev.
        cases.push_back(
            {"a null device for CC Switch's live state",
             [&](PurifyBackupWhole&) {
                 fs::remove(cc_switch / "live-state.json");
                 ASSERT_EQ(::mknod((cc_switch / "live-state.json").c_str(), S_IFCHR | 0600, makedev(1, 3)),
                           0);
             },
             cc_switch / "live-state.json",
             {"cc-switch:provider:p1", "cc-switch:provider:p2"},
             shown(cc_switch / "live-state.json") + " is not a regular file",
             std::nullopt});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& folder :
             {library.parent_path(), codex_config.parent_path(), cc_switch, clients::config_backups_dir()}) {
            fs::remove_all(folder);
        }
        lay_out_everything();
        c.lay_out(*this);
        const fs::file_type kind = fs::symlink_status(c.file).type();
        const std::uintmax_t size = kind == fs::file_type::regular ? fs::file_size(c.file) : 0;
        const std::vector<std::string> rows = provider_rows();

        std::optional<base::Result<PurifyReport>> report;
        {
            std::optional<FileSizeLimit> room;
            if (c.disk_room) room.emplace(*c.disk_room);
            report.emplace(purify_selected_findings(endpoints, {}));
        }
        ASSERT_TRUE(report->ok()) << (*report).error().message;
        for (const std::string& id : c.held_back) {
            const PurifyOutcome* waiting = outcome(**report, id);
            ASSERT_NE(waiting, nullptr) << id;
            EXPECT_FALSE(waiting->success);
            EXPECT_TRUE(waiting->message.starts_with("该项未清理：" + shown(c.file) + " 无法先备份（"))
                << waiting->message;
            EXPECT_NE(waiting->message.find(c.reason), std::string::npos) << waiting->message;
        }
        // The file is as it was, and so is all else its findings would have changed.
        EXPECT_EQ(fs::symlink_status(c.file).type(), kind);
        if (kind == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(c.file), size);
        }
        const bool cc_switch_waits = c.held_back.front().starts_with("cc-switch:");
        if (cc_switch_waits) {
            EXPECT_EQ(provider_rows(), rows);
            if (fs::is_regular_file(cc_switch / "settings.json")) {
                EXPECT_NE(read_text(cc_switch / "settings.json").find("currentProviderClaudeDesktop"),
                          std::string::npos);
            }
        } else {
            EXPECT_EQ(provider_rows(), std::vector<std::string>{"c1"});
        }
        // The other findings went on.
        const PurifyOutcome* codex = outcome(**report, "codex:batch");
        ASSERT_NE(codex, nullptr);
        EXPECT_TRUE(codex->success) << codex->message;
        EXPECT_EQ(read_text(codex_config).find("takeover.example.com"), std::string::npos);
        const PurifyOutcome* library_batch = outcome(**report, "claude-desktop:batch");
        ASSERT_NE(library_batch, nullptr);
        EXPECT_TRUE(library_batch->success) << library_batch->message;
        EXPECT_FALSE(fs::exists(library / "aaa.json"));
        EXPECT_FALSE(fs::exists(library / "leftover.json"));
        // What ran can be undone: its backup holds what it changed.
        ASSERT_TRUE(clients::restore_config_backup_files((*report)->backup_id, std::nullopt, owners()).ok());
        EXPECT_TRUE(fs::exists(library / "aaa.json"));
        EXPECT_NE(read_text(codex_config).find("takeover.example.com"), std::string::npos);
    }
}

}  // namespace
}  // namespace varnel::purify
