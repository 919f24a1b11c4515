// Installed versions and duplicate installs over install folders, desktop entries, AppImages and
// a dpkg database laid out under a temporary HOME.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model_sync/desktop_versions.hpp"
#include "support/temp_home.hpp"
#include "support/test_files.hpp"

namespace varnel::model_sync {
namespace {

namespace fs = std::filesystem;

using ::varnel::testing::write_text;

// Parts compare as numbers, so 1.10.0 is above 1.9.9, and missing parts count as zero. A part that
// is not a number, or that overflows like 2^64 in the last row, also counts as zero. The nine-part
// row gives 0 although 9 and 10 differ, so the ninth part is not compared.
TEST(CompareDottedVersions, Table) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    for (const Case& c : {Case{"1.10.0", "1.9.9", 1}, Case{"1.0", "1.0.0.0", 0}, Case{"2", "10", -1},
                          Case{"1.x", "1.0", 0}, Case{"1.2.3.4.5.6.7.8.9", "1.2.3.4.5.6.7.8.10", 0},
                          Case{"+2.0", "2.0", 0}, Case{"18446744073709551616", "0", 0}}) {
        EXPECT_EQ(compare_dotted_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

// Points each search location at a folder under the temporary home, so that programs installed on
// the machine running the tests cannot show up in the results. GoogleTest builds a new fixture for
// each test, so no install carries over from one test to another.
class DesktopVersionsTest : public ::testing::Test {
protected:
    DesktopVersionsTest() {
        sources.roots.data_dirs = {home.data_home()};
        sources.roots.opt_dir = home.root() / "opt";
        sources.roots.applications_dir = home.root() / "Applications";
        sources.roots.path_dirs = {home.root() / "bin"};
        sources.dpkg_info_dir = home.root() / "dpkg" / "info";
        sources.dpkg_status = home.root() / "dpkg" / "status";
        sources.codex_home = home.root() / ".codex";
    }

    fs::path executable(const fs::path& path) {
        write_text(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // Searches the disk again on each call, so files must be in place beforehand. Index 0 of the
    // result is claude-desktop and index 1 codex-desktop, whether installed or not.
    nlohmann::ordered_json detect() { return write_desktop_versions(detect_desktop_versions(sources)); }

    varnel::testing::TempHome home;
    VersionSources sources;
};

TEST_F(DesktopVersionsTest, NothingInstalled) {
    const nlohmann::ordered_json versions = detect();
    // The comparison is on the dumped text, so it also fixes the key order and shows that path,
    // current and latest are left out when nothing is installed.
    EXPECT_EQ(
        versions.dump(),
        R"([{"clientId":"claude-desktop","name":"Claude Desktop","installed":false,"updateAvailable":false},)"
        R"({"clientId":"codex-desktop","name":"ChatGPT Desktop","installed":false,"updateAvailable":false}])");
    EXPECT_EQ(write_duplicate_report(find_duplicate_installs(sources)).dump(),
              R"({"duplicateUserInstall":false,"installs":[],"removable":[],)"
              R"("message":"no duplicate install detected","clients":[]})");
}

// The entry offers three versions: 1.0 for the file format, 0.14.1 for the program, and 9.9.9 in
// an action group that must not override the main group. Its Exec line also has a quoted path
// followed by a field code, which must be taken apart to find the program.
TEST_F(DesktopVersionsTest, DesktopEntryVersionAndANewerAppImage) {
    const fs::path exe = executable(sources.roots.opt_dir / "Claude" / "claude-desktop");
    write_text(home.data_home() / "applications" / "claude-desktop.desktop",
               "[Desktop Entry]\nVersion=1.0\nName=Claude\nExec=\"" + exe.string() +
                   "\" %U\nX-AppImage-Version=0.14.1\n[Desktop Action new]\nX-AppImage-Version=9.9.9\n");
    // An AppImage has no metadata beside it here, so 0.15.2 can only come from its file name.
    const fs::path appimage = executable(home.root() / "Applications" / "Claude-0.15.2-x86_64.AppImage");

    const nlohmann::ordered_json claude = detect()[0];
    EXPECT_EQ(claude["path"], exe.string());
    EXPECT_EQ(claude["current"], "0.14.1") << "the entry's own version key, not the format's Version";
    EXPECT_EQ(claude["latest"], "0.15.2");
    EXPECT_EQ(claude["updateAvailable"], true);

    const nlohmann::ordered_json report = write_duplicate_report(find_duplicate_installs(sources));
    EXPECT_EQ(report["duplicateUserInstall"], true);
    // An unpacked program is listed by its folder, an AppImage by the file itself.
    EXPECT_EQ(report["installs"], nlohmann::ordered_json({exe.parent_path().string(), appimage.string()}));
    // The install that detect reported as the current one is not offered for removal.
    EXPECT_EQ(report["removable"], nlohmann::ordered_json({appimage.string()}));
    EXPECT_EQ(report["message"], "Configuration was kept because another installed version still uses it.");
    EXPECT_EQ(
        report["clients"].dump(),
        nlohmann::ordered_json::array({{{"clientId", "claude-desktop"}, {"installs", report["installs"]}}})
            .dump());
    EXPECT_TRUE(fs::exists(exe) && fs::exists(appimage)) << "nothing is deleted";
}

TEST_F(DesktopVersionsTest, PackageMetadataBesideTheExecutableAndALinkOnPath) {
    const fs::path exe = executable(sources.roots.opt_dir / "ChatGPT" / "chatgpt");
    write_text(exe.parent_path() / "resources" / "app" / "package.json",
               R"({"name": "chatgpt", "version": "26.1.1"})");
    fs::create_directories(home.root() / "bin");
    // The link makes the same program reachable by two routes, the opt folder and the path folder,
    // which must be merged into one install.
    fs::create_symlink(exe, home.root() / "bin" / "chatgpt");

    const nlohmann::ordered_json codex = detect()[1];
    EXPECT_EQ(codex["current"], "26.1.1");
    EXPECT_FALSE(codex.contains("latest")) << "the one install is no news of a newer version";
    EXPECT_EQ(codex["updateAvailable"], false);
    const nlohmann::ordered_json report = write_duplicate_report(find_duplicate_installs(sources));
    EXPECT_EQ(report["installs"], nlohmann::ordered_json({exe.parent_path().string()}))
        << "a link into the same install is one install";
    EXPECT_EQ(report["duplicateUserInstall"], false);
}

// Only an install newer than the running one is reported as "latest": nothing is asked of a
// release feed, so an equal or older second install tells nothing about what is available.
TEST_F(DesktopVersionsTest, LatestOnlyWhenAnotherInstallIsNewer) {
    struct Case {
        const char* name;
        const char* running;
        const char* other;
        const char* latest;  // nullptr: left out
    };
    // Each row gives the version of the unpacked program, that of the AppImage, and the expected
    // latest. For 0.14.1 beside 0.15.2 the newer one is reported; with equal versions or the order
    // reversed the key must be missing.
    for (const Case& c : {Case{"other newer", "0.14.1", "0.15.2", "0.15.2"},
                          Case{"same version twice", "0.14.1", "0.14.1", nullptr},
                          Case{"other older", "0.15.2", "0.14.1", nullptr}}) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so earlier installs have to go. Otherwise the 0.15.2
        // AppImage of the first row would still be found in the second and produce a latest
        // version there.
        fs::remove_all(home.root() / "opt");
        fs::remove_all(home.root() / "Applications");
        const fs::path exe = executable(sources.roots.opt_dir / "Claude" / "claude-desktop");
        // Here package.json lies directly beside the executable, a second accepted place besides
        // resources/app.
        write_text(exe.parent_path() / "package.json", std::string(R"({"version": ")") + c.running + "\"}");
        executable(home.root() / "Applications" / (std::string("Claude-") + c.other + "-x86_64.AppImage"));

        const nlohmann::ordered_json claude = detect()[0];
        EXPECT_EQ(claude["current"], c.running);
        if (c.latest == nullptr) {
            EXPECT_FALSE(claude.contains("latest")) << claude.dump();
            EXPECT_EQ(claude["updateAvailable"], false);
        } else {
            EXPECT_EQ(claude["latest"], c.latest);
            EXPECT_EQ(claude["updateAvailable"], true);
        }
    }
}

TEST_F(DesktopVersionsTest, ClaudeAndCodexInstallsAreNoDuplicatesOfEachOther) {
    executable(sources.roots.opt_dir / "Claude" / "claude-desktop");
    executable(sources.roots.opt_dir / "ChatGPT" / "chatgpt");
    const nlohmann::ordered_json report = write_duplicate_report(find_duplicate_installs(sources));
    EXPECT_EQ(report["installs"].size(), 2u);
    // Two installs in total are not enough for a duplicate; they must belong to the same client.
    EXPECT_EQ(report["duplicateUserInstall"], false);
    // Each client once, in the client table's order, with its one place.
    ASSERT_EQ(report["clients"].size(), 2u);
    EXPECT_EQ(report["clients"][0]["clientId"], "claude-desktop");
    EXPECT_EQ(report["clients"][0]["installs"].size(), 1u);
    EXPECT_EQ(report["clients"][1]["clientId"], "codex-desktop");
    EXPECT_EQ(report["clients"][1]["installs"].size(), 1u);
}

// The version is found in two steps: the .list file that names the executable gives the package,
// and that package's record in the status file gives the version. The architecture suffix :amd64
// appears only in the list's file name and must be dropped to match the Package field.
TEST_F(DesktopVersionsTest, DpkgRecordOfTheInstalledProgram) {
    const fs::path exe = executable(sources.roots.opt_dir / "Claude" / "claude-desktop");
    // The unrelated zlib1g package comes first in the status file, so taking the first record
    // would give 1:1.2.13 instead of 0.13.64.
    write_text(sources.dpkg_info_dir / "zlib1g:amd64.list", "/usr/lib/libz.so.1\n");
    write_text(sources.dpkg_info_dir / "claude-desktop:amd64.list", "/opt\n" + exe.string() + "\n");
    write_text(sources.dpkg_status,
               "Package: zlib1g\nVersion: 1:1.2.13\n\nPackage: claude-desktop\nStatus: install ok installed\n"
               "Version: 0.13.64\n");
    EXPECT_EQ(detect()[0]["current"], "0.13.64");
}

TEST_F(DesktopVersionsTest, CodexHomeVersionFileWhenNoInstallTellsIt) {
    // The version field is a number and therefore not usable as a version text, so the string
    // under latest is taken.
    write_text(sources.codex_home / "version.json", R"({"latest": "0.9.0", "version": 5})");
    EXPECT_EQ(detect()[1]["current"], "0.9.0");
    // The version file supplies a current version, but without a program on disk the client still
    // counts as not installed.
    EXPECT_EQ(detect()[1]["installed"], false);
}

}  // namespace
}  // namespace varnel::model_sync
