#include "platform/desktop_opener.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

namespace varnel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder holding the opener stand-in, first and only on the PATH the opener gets.
class DesktopOpener : public ::testing::Test {
protected:
    void SetUp() override {
        std::string folder = (fs::temp_directory_path() / "varnel-opener-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        bin_ = folder;
    }
    void TearDown() override { fs::remove_all(bin_); }

    void opener(const std::string& body) {
        testing::write_text(bin_ / "xdg-open", "#!/bin/sh\n" + body);
        fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    }
    std::vector<std::string> environment() const { return {"PATH=" + bin_.string() + ":/usr/bin:/bin"}; }

    fs::path bin_;
};

TEST_F(DesktopOpener, AnswersWhatTheOpenerDid) {
    opener("printf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    EXPECT_TRUE(open_with_desktop("https://corvane.example/shop?a=1", environment()).ok());
    EXPECT_EQ(testing::read_text(bin_ / "opened"), "https://corvane.example/shop?a=1");

    // The opener's own words stay out of the answer: the page says what happened in its language.
    opener("echo 'xdg-open: no method available for opening' >&2\nexit 3\n");
    base::TextStatus failed = open_with_desktop("https://corvane.example/", environment());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "xdg-open failed with exit code 3");

    fs::remove(bin_ / "xdg-open");
    failed = open_with_desktop("https://corvane.example/", {"PATH=" + bin_.string()});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to start xdg-open: No such file or directory");

    const base::CommandError record = opener_failure(failed.error());
    EXPECT_EQ(base::error_code_text(record.code), "toolOperationFailed");
    EXPECT_EQ(record.stage, std::optional<std::string>("open_browser"));
}

// An opener that runs the browser itself returns only when the browser ends: once the wait is
// over it counts as opened, and the caller is not held until then.
TEST_F(DesktopOpener, AnOpenerStillRunningAfterTheWaitCountsAsOpened) {
    opener("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
    EXPECT_TRUE(open_with_desktop("https://corvane.example/", environment(), 200ms).ok());
    const std::string pid = testing::read_text(bin_ / "pid");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGTERM);
}

}  // namespace
}  // namespace varnel::platform
