// The child-view procedures, their log, the rectangle reader, and the headless refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "purchases/embedded_views.hpp"
#include "purchases/online_pages.hpp"
#include "purchases/online_shop.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;

class EmbeddedViewsTest : public PurchasesTest {
protected:
    std::vector<std::string> log_lines() const {
        std::ifstream in(log_dir / "embedded-webview.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST(StudioBoundsReader, Forms) {
    struct Case {
        std::string name;
        json value;
        std::string refusal;  // empty: read
    };
    const std::vector<Case> cases = {
        {"object", {{"x", 10}, {"y", 20.5}, {"width", 0}, {"height", -5}}, ""},
        {"array", json::array({10, 20, 300, 200}), ""},
        {"other keys skipped", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}, {"scale", "a"}}, ""},
        {"short array", json::array({10, 20, 300}),
         "invalid length 3, expected struct StudioBounds with 4 elements"},
        {"missing key", {{"x", 1}, {"y", 2}, {"width", 3}}, "missing field `height`"},
        {"text value", {{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}, "*"},
        {"not a record", json("x"), "*"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto bounds = read_studio_bounds(util::JsonNode(test.value));
        if (test.refusal.empty()) {
            EXPECT_TRUE(bounds);
        } else {
            ASSERT_FALSE(bounds);
            if (test.refusal != "*") {
                EXPECT_EQ(bounds.error().message, test.refusal);
            }
        }
    }
    const platform::ViewRect rect = view_rect({10, 20, 0, -5});
    EXPECT_EQ(rect.x, 10);
    EXPECT_EQ(rect.y, 20);
    EXPECT_EQ(rect.width, 1);
    EXPECT_EQ(rect.height, 1);
    EXPECT_EQ(view_rect({-3, 0, std::nan(""), 0.5}).width, 1);
}

// Without a window no view can exist: opens are refused before any sign-in, and the other
// commands find nothing.
TEST_F(EmbeddedViewsTest, HeadlessRefusals) {
    PurchasesContext c = context();
    c.views = std::make_shared<platform::HeadlessEmbeddedViewHost>();
    EXPECT_EQ(failure_of(open_online_shop(c, "light", "en", {0, 0, 10, 10})),
              (Failure{"toolOperationFailed", "主窗口不可用，无法打开充值小铺。", false}));
    EXPECT_EQ(failure_of(open_embedded_page(c, online_usage_page(), {0, 0, 10, 10})),
              (Failure{"toolOperationFailed", "主窗口不可用，无法打开页面。", false}));
    EXPECT_EQ(relay.request_count(), 0u);
    EXPECT_EQ(*layout_online_shop(c, {0, 0, 1, 1}), false);
    EXPECT_EQ(hide_embedded_page(c, online_studio_page()), false);
    EXPECT_EQ(*close_embedded_page(c, online_studio_page()), false);
    EXPECT_EQ(failure_of(reload_embedded_page(c, online_studio_page())),
              (Failure{"invalidInput", "页面尚未打开。", false}));
    // The link itself is still there for the browser.
    EXPECT_TRUE(build_embedded_purchase_url(c, "light", "en"));
}

TEST_F(EmbeddedViewsTest, CreationAttemptsAndTheirLog) {
    struct Case {
        std::string name;
        std::vector<std::string> failures;
        std::optional<Failure> failure;
    };
    const ViewTexts& texts = shop_view_texts();
    const std::vector<Case> cases = {
        {"second attempt succeeds", {"busy"}, std::nullopt},
        {"event loop gone",
         {"x", "failed to create webview: gone"},
         Failure{"toolOperationFailed", texts.event_loop_gone, true}},
        {"other failure", {"x", "no GPU"}, Failure{"toolOperationFailed", "无法创建充值小铺：no GPU", false}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::filesystem::remove_all(log_dir);
        views->views.clear();
        views->add_failures = test.failures;
        int pauses = 0;
        PurchasesContext c = context();
        c.pause = [&](std::chrono::milliseconds wait) {
            EXPECT_EQ(wait.count(), 600);
            ++pauses;
        };
        EXPECT_EQ(failure_of(create_embedded_view(c, "online-shop", "https://x/", {}, texts, {})),
                  test.failure);
        EXPECT_EQ(pauses, 1);
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), test.failures.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string expected =
                " online-shop add_child attempt " + std::to_string(i + 1) + " failed: " + test.failures[i];
            EXPECT_TRUE(lines[i].ends_with(expected)) << lines[i];
        }
    }
}

TEST_F(EmbeddedViewsTest, StaleViewIsRecreatedAndSecretsStayOutOfTheLog) {
    PurchasesContext c = context();
    c.endpoints.purchase_url = "http://127.0.0.1:9/shop";
    ASSERT_TRUE(open_online_shop(c, "light", "en", {0, 0, 5, 5}));
    // The shell's error texts name the address the view was given.
    views->bounds_failure = "view gone";
    const std::string link = *build_embedded_purchase_url(c, "light", "en");
    views->add_failures = {"cannot load " + link, "still no: token=desk+token/= and desk%2Btoken%2F%3D"};
    EXPECT_FALSE(open_online_shop(c, "light", "en", {0, 0, 5, 5}));
    EXPECT_FALSE(views->has_view("online-shop"));

    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with(" online-shop handle unusable; recreating"));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("desk"), std::string::npos) << line;
        EXPECT_EQ(line.find("user_id="), std::string::npos) << line;
    }
    // "%Y-%m-%dT%H:%M:%S.mmm+hh:mm " before the message.
    EXPECT_EQ(lines[0][4], '-');
    EXPECT_EQ(lines[0][10], 'T');
    EXPECT_EQ(lines[0][19], '.');
    EXPECT_EQ(lines[0][29], ' ');
}

TEST(EmbeddedViewLog, EventLoopTexts) {
    EXPECT_TRUE(is_webview_event_loop_gone("failed to create webview"));
    EXPECT_TRUE(is_webview_event_loop_gone("x failed to send message to the webview y"));
    EXPECT_TRUE(is_webview_event_loop_gone("webview runtime not installed"));
    EXPECT_FALSE(is_webview_event_loop_gone("Failed to create webview"));
    EXPECT_FALSE(is_webview_event_loop_gone(""));
}

TEST(EmbeddedViewLog, AFolderThatCannotBeWrittenIsIgnored) {
    append_embedded_webview_log("/proc/no-such-folder/logs", "line");
    EXPECT_FALSE(std::filesystem::exists("/proc/no-such-folder/logs/embedded-webview.log"));
}

// A FIFO or a link where the log should be never holds a view's procedure, and nothing is
// written through the link.
TEST(EmbeddedViewLog, ALogThatIsNoFileIsLeftAlone) {
    char pattern[] = "/tmp/varnel-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::filesystem::path log = folder / "logs/embedded-webview.log";
    const std::filesystem::path notes = folder / "notes.txt";
    std::filesystem::create_directories(log.parent_path());
    for (const char* kind : {"a FIFO", "a link"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove(log);
        if (std::string(kind) == "a FIFO") {
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
        } else {
            std::ofstream(notes) << "my own notes\n";
            std::filesystem::create_symlink(notes, log);
        }
        const std::filesystem::file_type laid = std::filesystem::symlink_status(log).type();
        append_embedded_webview_log(log.parent_path(), "shop handle unusable; recreating");
        EXPECT_EQ(std::filesystem::symlink_status(log).type(), laid);
    }
    std::ifstream in(notes);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "my own notes\n");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace varnel::purchases
