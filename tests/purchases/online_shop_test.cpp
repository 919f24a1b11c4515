// The purchase link and the shop view's commands over the recording host.
#include <gtest/gtest.h>

#include "purchases/online_shop.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

class OnlineShopTest : public PurchasesTest {};

TEST_F(OnlineShopTest, PurchaseLinkQuery) {
    PurchasesContext c = context();
    c.endpoints.purchase_url = "https://shop.corvane.example/buy?ref=app";
    struct Case {
        std::string theme;
        std::string language;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"dark", "EN-us", "theme=dark&lang=en"},
        {"Dark", "zh-TW", "theme=light&lang=zh"},
        {"", "e", "theme=light&lang=zh"},
        {"light", "", "theme=light&lang=zh"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.theme + "/" + test.language);
        base::Result<std::string> link = build_embedded_purchase_url(c, test.theme, test.language);
        ASSERT_TRUE(link) << link.error().message;
        EXPECT_EQ(*link, "https://shop.corvane.example/buy?ref=app&user_id=42&token=desk%2Btoken%2F%3D&" +
                             test.tail + "&ui_mode=embedded");
    }
}

// The link carries a live token: only the relay's own https hosts (and the tests' loopback relay) get it.
TEST_F(OnlineShopTest, PurchaseLinkRefusesOtherAddresses) {
    const Failure invalid{"invalidInput", "充值小铺地址无效。", false};
    struct Case {
        std::string purchase_url;
        std::optional<Failure> failure;
    };
    const std::vector<Case> cases = {
        {"https://corvane.example/shop", std::nullopt},
        {"https://pay.corvane.example/shop", std::nullopt},
        {"http://127.0.0.1:9/shop", std::nullopt},
        {"http://corvane.example/shop", invalid},
        {"https://corvane.example.evil.test/shop", invalid},
        {"https://evil.test/shop", invalid},
        {"https://localhost/shop", invalid},
        {"javascript:alert(1)", invalid},
        {"not a url", invalid},
        {"", invalid},
    };
    PurchasesContext c = context();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.purchase_url);
        c.endpoints.purchase_url = test.purchase_url;
        EXPECT_EQ(failure_of(build_embedded_purchase_url(c, "light", "en")), test.failure);
    }
    session.reset();
    EXPECT_EQ(failure_of(build_embedded_purchase_url(c, "light", "en")),
              (Failure{"session_error", "The local session is unavailable.", false}));
}

TEST_F(OnlineShopTest, OpenReuseReloadAndNewWindows) {
    PurchasesContext c = context();
    base::Result<std::string> opened = open_online_shop(c, "dark", "en", {10, 20, 0, -5});
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(views->has_view("online-shop"));
    const RecordingViewHost::View& view = views->views["online-shop"];
    EXPECT_EQ(view.url, *opened);
    EXPECT_EQ(view.rect.x, 10);
    EXPECT_EQ(view.rect.width, 1);
    EXPECT_EQ(view.rect.height, 1);
    EXPECT_FALSE(view.spec.init_script);

    // Reopening answers the new link but leaves the page as it is; reload moves it.
    base::Result<std::string> again = open_online_shop(c, "light", "en", {0, 0, 300, 200});
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *opened);
    EXPECT_EQ(views->views["online-shop"].url, *opened);
    EXPECT_EQ(views->views["online-shop"].rect.width, 300);
    ASSERT_TRUE(reload_online_shop(c, "light", "en"));
    EXPECT_EQ(views->views["online-shop"].url, *again);

    auto handler = views->views["online-shop"].spec.on_new_window;
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler("https://corvane.example/help", ""), platform::NewWindowAnswer::deny);
    EXPECT_EQ(handler("mailto:a@b.c", ""), platform::NewWindowAnswer::deny);
    EXPECT_EQ(handler("javascript:alert(1)", ""), platform::NewWindowAnswer::deny);
    EXPECT_EQ(views->opened_in_browser, std::vector<std::string>{"https://corvane.example/help"});

    EXPECT_EQ(hide_online_shop(c), true);
    EXPECT_FALSE(views->views["online-shop"].visible);
    EXPECT_EQ(*layout_online_shop(c, {1, 2, 3, 4}), true);
    EXPECT_TRUE(views->views["online-shop"].visible);
    EXPECT_EQ(*close_online_shop(c), true);
    EXPECT_EQ(*close_online_shop(c), false);
    EXPECT_EQ(hide_online_shop(c), false);
    EXPECT_EQ(*layout_online_shop(c, {1, 2, 3, 4}), false);
    session.reset();
    EXPECT_EQ(failure_of(reload_online_shop(c, "light", "en")),
              (Failure{"invalidInput", "充值小铺尚未打开。", false}));
}

}  // namespace
}  // namespace varnel::purchases
