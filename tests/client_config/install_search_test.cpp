// The install search on a made-up machine: desktop entries, /opt, AppImages and PATH, each in a
// temporary folder given as the search's roots.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "clients/install_search.hpp"
#include "clients/running_client.hpp"
#include "support/temp_home.hpp"

namespace varnel::clients {
namespace {

// Gives each test its own temporary folder and points every search root inside it, so nothing
// installed on the real machine can change a result. The constructor only names the roots; a
// folder comes into being when a test puts a file there.
class InstallSearchTest : public ::testing::Test {
protected:
    InstallSearchTest() {
        roots.data_dirs = {home.root() / "data", home.root() / "usr-share"};
        roots.opt_dir = home.root() / "opt";
        roots.applications_dir = home.root() / "Applications";
        roots.path_dirs = {home.root() / "bin"};
    }

    // Missing parent folders are made first, since ofstream would not create them, and a second
    // call with the same path replaces the text. The file gets no execute permission, so these
    // tests hold only while the search does not ask for it.
    std::filesystem::path file(const std::filesystem::path& relative, const std::string& text = "x") {
        const std::filesystem::path path = home.root() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
        return path;
    }

    varnel::testing::TempHome home;
    InstallSearchRoots roots;
};

// Earlier files stay in place, so each step also proves precedence: AppImage over PATH, /opt over
// AppImage, desktop entry over all. In the reverse order the later finds would be hidden.
TEST_F(InstallSearchTest, EachPlaceUsersInstallTo) {
    EXPECT_EQ(find_installed_client(claude_desktop_install_pattern(), roots), std::nullopt);
    const auto on_path = file("bin/claude-desktop");
    EXPECT_EQ(find_installed_client(claude_desktop_install_pattern(), roots), on_path);
    const auto appimage = file("Applications/Claude-0.9.3-x86_64.AppImage");
    EXPECT_EQ(find_installed_client(claude_desktop_install_pattern(), roots), appimage);
    const auto in_opt = file("opt/Claude/lib/bin/claude-desktop");
    EXPECT_EQ(find_installed_client(claude_desktop_install_pattern(), roots), in_opt);
    // This lies outside every root, so only the Exec line below can lead to it.
    const auto program = file("apps/claude/run-claude");
    // The quotes and the %U must be dropped to get the path, and the Exec of the second group must
    // not replace the first.
    file("usr-share/applications/claude-desktop.desktop", "[Desktop Entry]\nName=Claude\nExec=\"" +
                                                              program.string() +
                                                              "\" %U\n[Desktop Action New]\nExec=nope\n");
    EXPECT_EQ(find_installed_client(claude_desktop_install_pattern(), roots), program);
}

TEST_F(InstallSearchTest, DesktopEntryExecOnPath) {
    const auto program = file("bin/chatgpt");
    // A bare name is looked up in the PATH folders, without its arguments.
    const auto entry = file("data/applications/chatgpt.desktop", "[Desktop Entry]\nExec=chatgpt --x\n");
    EXPECT_EQ(desktop_entry_program(entry, roots.path_dirs), program);
    EXPECT_EQ(desktop_entry_program(file("data/applications/x.desktop", "[Desktop Entry]\nExec=missing\n"),
                                    roots.path_dirs),
              std::nullopt);
}

TEST_F(InstallSearchTest, TheCodexCommandLineToolIsNotTheDesktopClient) {
    EXPECT_FALSE(is_desktop_codex_exe("/usr/lib/node_modules/@openai/codex/bin/codex.js"));
    // A folder named Codex is not enough; the program here is still `codex`.
    EXPECT_FALSE(is_desktop_codex_exe("/x/OpenAI/Codex/bin/codex"));
    EXPECT_TRUE(is_desktop_codex_exe("/opt/ChatGPT/chatgpt"));
    file("bin/codex");
    EXPECT_EQ(find_installed_client(codex_desktop_install_pattern(), roots), std::nullopt);
}

TEST_F(InstallSearchTest, SearchStopsFourLevelsDown) {
    // Folder d is the fourth level below the start, the last one searched. The differing case of
    // the name must not matter.
    file("opt/ChatGPT/a/b/c/d/chatgpt");
    EXPECT_TRUE(find_exe_recursive(home.root() / "opt/ChatGPT", {"ChatGPT"}));
    // One folder more, e, puts the program at the fifth level, out of reach.
    file("opt/Deep/a/b/c/d/e/chatgpt");
    EXPECT_FALSE(find_exe_recursive(home.root() / "opt/Deep", {"chatgpt"}));
}

// ChatGPT Desktop runs when a process is named as one of its programs; the command-line `codex`
// and other programs do not count.
TEST_F(InstallSearchTest, ChatGptDesktopRunsWhenAProcessHasOneOfItsNames) {
    const std::filesystem::path proc = home.root() / "proc";
    file("proc/1/comm", "systemd\n");
    file("proc/77/comm", "codex\n");
    file("proc/self/comm", "chatgpt\n");  // not a process id
    EXPECT_FALSE(is_codex_desktop_running(proc));
    for (const char* name : {"chatgpt", "ChatGPT", "codex-desktop", "OpenAI Codex"}) {
        SCOPED_TRACE(name);
        // Each pass overwrites the same process, so only one name is tested at a time.
        file("proc/4242/comm", std::string(name) + "\n");
        EXPECT_TRUE(is_codex_desktop_running(proc));
    }
    // Replaces the last matching name; a name that merely begins with `chatgpt` must not count.
    file("proc/4242/comm", "chatgpt-helper\n");
    EXPECT_FALSE(is_codex_desktop_running(proc));
}

}  // namespace
}  // namespace varnel::clients
