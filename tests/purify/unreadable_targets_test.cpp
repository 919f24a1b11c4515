// The purify on a taken-over home where one of the files it reads is no file it can take (a FIFO,
// a link to /dev/zero, a folder, more than 16 MiB): the scan answers with a warning that names the
// file, for that place alone, and the purify changes nothing it could not read.
#include <algorithm>
#include <functional>

#include "purify/purify_cleanup.hpp"
#include "purify/purify_execution.hpp"
#include "purify/purify_scan.hpp"
#include "purify_fixture.hpp"
#include "support/answer_within.hpp"
#include "support/odd_files.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TakenOverHome;
using ::varnel::testing::answer_within;
using ::varnel::testing::lay_out_odd_file;
using ::varnel::testing::odd_file_cases;
using ::varnel::testing::OddFile;
using ::varnel::testing::OddFileCase;

std::vector<std::string> finding_ids(const PurifyScan& scan) {
    std::vector<std::string> ids;
    for (const PurifyFinding& finding : scan.findings) ids.push_back(finding.id);
    return ids;
}

// Whether the odd file is still what it was laid out as.
bool is_still(const fs::path& path, OddFile kind) {
    const fs::file_type type = fs::symlink_status(path).type();
    switch (kind) {
        case OddFile::fifo:
            return type == fs::file_type::fifo;
        case OddFile::link_to_dev_zero:
            return type == fs::file_type::symlink && fs::read_symlink(path) == "/dev/zero";
        case OddFile::folder:
            return type == fs::file_type::directory;
        case OddFile::too_large:
            return type == fs::file_type::regular && fs::file_size(path) == 16 * 1024 * 1024 + 1;
    }
    return false;
}

class UnreadableTargets : public TakenOverHome {
public:
    std::string shown(const fs::path& path) const {
        return ::varnel::testing::shown_under_home(home.root(), path);
    }
    // The taken-over home anew, whatever the last case left.
    void lay_out_afresh() {
        for (const fs::path& folder : {library.parent_path(), codex_config.parent_path(), cc_switch}) {
            fs::remove_all(folder);
        }
        lay_out_everything();
    }
};

TEST_F(UnreadableTargets, TheScanWarnsForThatPlaceAloneAndGoesOn) {
    struct Place {
        const char* name;
        fs::path file;
        const char* warning;  // before the reader's error
        const char* skipped;  // the prefix of the findings the place would have given
        bool sized;           // read whole, so too large a file is refused too
    };
    const std::vector<Place> places = {
        {"config.toml", codex_config, "Codex config.toml 无法读取，已跳过：", "codex:", true},
        {"_meta.json", library / "_meta.json", "Claude Desktop 配置库的 _meta.json 无法读取，已跳过：",
         "claude-desktop:", true},
        // A database is opened by SQLite page by page, never read whole.
        {"cc-switch.db", cc_switch / "cc-switch.db", "无法读取 CC Switch 数据库：", "cc-switch:", false},
    };
    lay_out_afresh();
    const std::vector<std::string> all = finding_ids(scan_purify_targets(endpoints));
    for (const Place& place : places) {
        for (const OddFileCase& odd : odd_file_cases()) {
            if (odd.kind == OddFile::too_large && !place.sized) continue;
            SCOPED_TRACE(std::string(place.name) + " as " + odd.name);
            lay_out_afresh();
            lay_out_odd_file(place.file, odd.kind);
            const PurifyScan scan = scan_purify_targets(endpoints);
            EXPECT_EQ(scan.warnings, std::vector<std::string>{place.warning + shown(place.file) + odd.says});
            // Without its registrations no library file is taken for a leftover, and the CC Switch
            // entry of the library is not seen either.
            std::vector<std::string> expected;
            for (const std::string& id : all) {
                const bool from_library =
                    place.file.filename() == "_meta.json" && id == "cc-switch:config-library-entry";
                if (id.rfind(place.skipped, 0) != 0 && !from_library) expected.push_back(id);
            }
            EXPECT_EQ(finding_ids(scan), expected);
            EXPECT_GE(expected.size(), 3u) << "the other places are still scanned";
        }
    }
}

TEST_F(UnreadableTargets, ThePurifyChangesNothingItCouldNotRead) {
    for (const OddFileCase& odd : odd_file_cases()) {
        SCOPED_TRACE(odd.name);
        lay_out_afresh();
        lay_out_odd_file(library / "_meta.json", odd.kind);
        lay_out_odd_file(codex_config, odd.kind);

        base::Result<PurifyReport> report = purify_selected_findings(endpoints, {});
        ASSERT_TRUE(report.ok()) << report.error().message;
        // The registered entries and the unregistered file are all still there.
        for (const char* name : {"aaa.json", "bbb.json", "leftover.json"})
            EXPECT_TRUE(fs::exists(library / name));
        EXPECT_TRUE(is_still(library / "_meta.json", odd.kind));
        EXPECT_TRUE(is_still(codex_config, odd.kind));
        EXPECT_EQ(provider_rows(), std::vector<std::string>{"c1"}) << "the readable database is purified";

        // The cleanup's own readers refuse the files by name too.
        std::vector<std::string> warnings;
        const auto cleaned = clean_config_library(library, {"aaa"}, {"leftover"}, warnings);
        ASSERT_FALSE(cleaned.ok());
        EXPECT_EQ(cleaned.error().message, shown(library / "_meta.json") + odd.says);
        EXPECT_TRUE(fs::exists(library / "aaa.json"));
        const auto providers = clean_codex_providers({"foreign"}, endpoints.hosts, warnings);
        ASSERT_FALSE(providers.ok());
        EXPECT_EQ(providers.error().message, shown(codex_config) + odd.says);
    }
}

TEST_F(UnreadableTargets, ADatabaseThatIsNoRegularFileIsNeverOpened) {
    for (const OddFileCase& odd : odd_file_cases()) {
        if (odd.kind == OddFile::too_large) continue;
        SCOPED_TRACE(odd.name);
        lay_out_afresh();
        lay_out_odd_file(cc_switch / "cc-switch.db", odd.kind);
        PurifySelection selection;
        selection.cc_switch_provider_ids = {"p1", "p2"};
        std::vector<std::string> warnings;
        CleanupNote note;
        nlohmann::json record = nlohmann::json::object();
        const auto cleaned = clean_cc_switch(selection, warnings, note, record);
        ASSERT_FALSE(cleaned.ok());
        EXPECT_EQ(cleaned.error().message, shown(cc_switch / "cc-switch.db") + odd.says);
        // The settings files of a database it could not clean stay as they were.
        EXPECT_NE(read_text(cc_switch / "settings.json").find("currentProviderClaudeDesktop"),
                  std::string::npos);
    }
}

// SQLite itself opens the journal, log and index beside the database, and would wait on a FIFO
// there for ever: each is taken only as a regular file, named when it is not, and left alone,
// while the Claude and Codex findings are still made and purified.
TEST_F(UnreadableTargets, WhatLiesBesideTheDatabaseIsNamedAndLeftAlone) {
    lay_out_afresh();
    const std::vector<std::string> all = finding_ids(scan_purify_targets(endpoints));
    std::vector<std::string> without_cc_switch;
    for (const std::string& id : all)
        if (!id.starts_with("cc-switch:")) without_cc_switch.push_back(id);
    ASSERT_GE(without_cc_switch.size(), 3u);
    for (const char* ending : {"-journal", "-wal", "-shm"}) {
        for (const OddFileCase& odd : odd_file_cases()) {
            if (odd.kind == OddFile::too_large) continue;
            SCOPED_TRACE(std::string(ending) + " as " + odd.name);
            lay_out_afresh();
            const fs::path beside = cc_switch / (std::string("cc-switch.db") + ending);
            lay_out_odd_file(beside, odd.kind);
            const std::string says =
                shown(beside) + (odd.kind == OddFile::link_to_dev_zero ? " is a link, not a file" : odd.says);

            std::optional<PurifyScan> scan = answer_within([&] { return scan_purify_targets(endpoints); });
            ASSERT_TRUE(scan.has_value()) << "the scan did not answer";
            EXPECT_EQ(scan->warnings, std::vector<std::string>{"无法读取 CC Switch 数据库：" + says});
            EXPECT_EQ(finding_ids(*scan), without_cc_switch);

            PurifySelection selection;
            selection.cc_switch_provider_ids = {"p1", "p2"};
            std::optional<base::Result<std::vector<std::string>>> cleaned = answer_within([&] {
                std::vector<std::string> warnings;
                CleanupNote note;
                nlohmann::json record = nlohmann::json::object();
                return clean_cc_switch(selection, warnings, note, record);
            });
            ASSERT_TRUE(cleaned.has_value()) << "the cleanup did not answer";
            ASSERT_FALSE(cleaned->ok());
            EXPECT_EQ(cleaned->error().message, "无法打开 CC Switch 数据库：" + says);

            std::optional<base::Result<PurifyReport>> report =
                answer_within([&] { return purify_selected_findings(endpoints, {}); });
            ASSERT_TRUE(report.has_value()) << "the purify did not answer";
            ASSERT_TRUE(report->ok()) << report->error().message;
            EXPECT_EQ(read_text(codex_config).find("takeover.example.com"), std::string::npos);
            EXPECT_FALSE(fs::exists(library / "aaa.json"));
            EXPECT_TRUE(is_still(beside, odd.kind));
            fs::remove_all(beside);
            EXPECT_EQ(provider_rows(), (std::vector<std::string>{"c1", "p1", "p2"}))
                << "the database as it was";
        }
    }
}

}  // namespace
}  // namespace varnel::purify
