// The site pages: their addresses, and the page sign-in against the fake relay.
#include <gtest/gtest.h>

#include "purchases/online_pages.hpp"
#include "purchases_fixture.hpp"

namespace varnel::purchases {
namespace {

using nlohmann::json;
using testing::FakeAnswer;

class OnlinePagesTest : public PurchasesTest {
protected:
    void script_sign_in(const std::string& flow_id = "f 1") {
        relay.on(
            "POST", "/api/v1/auth/desktop/flows",
            FakeAnswer::envelope({{"flowId", flow_id}, {"userCode", "U-1"}, {"verificationPath", "/v"}}));
        relay.on_prefix("POST", "/api/v1/auth/desktop/flows/f%201/authorize",
                        FakeAnswer::envelope({{"ok", true}}));
        relay.on(
            "POST", "/api/v1/auth/desktop/flows/exchange",
            FakeAnswer::envelope(
                {{"token",
                  {{"accessToken", "page-access"}, {"refreshToken", "page-refresh"}, {"expiresIn", 600}}},
                 {"user", {{"id", 42}, {"email", "a@example.com"}}}}));
    }
};

TEST(EmbeddedPageUrl, Rules) {
    struct Case {
        std::string site_base;
        std::string result;  // or the refusal's message
    };
    const std::vector<Case> cases = {
        {"https://site.example///", "https://site.example/usage"},
        {"https://site.example/app", "https://site.example/app/usage"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/usage"},
        {"http://localhost:8080", "该页面仅允许 HTTPS 或本机地址。"},
        {"http://site.example", "该页面仅允许 HTTPS 或本机地址。"},
        {"", "页面地址无效，请检查站点配置。"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.site_base);
        base::Result<util::Url> url = embedded_page_url(test.site_base, online_usage_page());
        EXPECT_EQ(url ? util::serialize_url(*url) : url.error().message, test.result);
    }
    EXPECT_EQ(url_origin(*util::parse_url("http://127.0.0.1:8080/usage")), "http://127.0.0.1:8080");
    EXPECT_EQ(url_origin(*util::parse_url("https://site.example:443/usage")), "https://site.example");
}

TEST_F(OnlinePagesTest, OpenSignsThePageInWithAFreshFlow) {
    script_sign_in();
    const PurchasesContext c = context();
    base::Result<std::string> opened = open_embedded_page(c, online_usage_page(), {0, 0, 800, 600});
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, relay.url("/usage"));

    const auto sent = relay.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, "/api/v1/auth/desktop/flows");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    const json create = sent[0].json();
    EXPECT_EQ(create["code_challenge_method"], "S256");
    EXPECT_EQ(create["device_name"], "VarnelAI 使用记录");
    EXPECT_EQ(sent[0].body.find("\"code_challenge\""), 1u);
    EXPECT_EQ(sent[1].path, "/api/v1/auth/desktop/flows/f%201/authorize");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer desk+token/=");
    EXPECT_EQ(sent[1].body, R"({"user_code":"U-1","confirmed":true})");
    EXPECT_EQ(sent[2].json()["device_name"], "VarnelAI 使用记录");
    EXPECT_EQ(sent[2].json()["flow_id"], "f 1");

    const RecordingViewHost::View& view = views->views["online-usage"];
    ASSERT_TRUE(view.spec.init_script);
    EXPECT_NE(view.spec.init_script->find("\"page-access\""), std::string::npos);
    EXPECT_NE(view.spec.init_script->find("\"" + relay.base_url() + "\""), std::string::npos);
    EXPECT_EQ(view.spec.init_script->find("desk+token"), std::string::npos);
    EXPECT_FALSE(view.spec.on_new_window);

    // An open view is shown again without a relay request, signed in or not.
    relay.clear_requests();
    session.reset();
    ASSERT_TRUE(open_embedded_page(c, online_usage_page(), {0, 0, 800, 600}));
    EXPECT_EQ(relay.request_count(), 0u);
    ASSERT_TRUE(reload_embedded_page(c, online_usage_page()));
    EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(OnlinePagesTest, SessionRenewalAndRefusals) {
    script_sign_in();
    const PurchasesContext c = context();
    struct Case {
        std::string name;
        std::optional<std::chrono::seconds> expires_in;  // none: signed out
        int renewals;
        std::string bearer;
    };
    const std::vector<Case> cases = {
        {"expires in 59 s", std::chrono::seconds(59), 1, "Bearer renewed-token"},
        {"expires in 61 s", std::chrono::seconds(61), 0, "Bearer desk+token/="},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        views->views.clear();
        relay.clear_requests();
        renewals = 0;
        session = desktop_session();
        session->expires_at = util::utc_now() + *test.expires_in;
        ASSERT_TRUE(open_embedded_page(c, online_studio_page(), {0, 0, 1, 1}));
        EXPECT_EQ(renewals, test.renewals);
        EXPECT_EQ(relay.requests_to("POST", "/api/v1/auth/desktop/flows/f%201/authorize")
                      .at(0)
                      .header("Authorization"),
                  test.bearer);
    }

    views->views.clear();
    relay.clear_requests();
    session.reset();
    EXPECT_EQ(failure_of(open_embedded_page(c, online_studio_page(), {0, 0, 1, 1})),
              (Failure{"session_error", "请先登录后再打开在线页面。", false}));
    EXPECT_EQ(relay.request_count(), 0u);

    session = desktop_session();
    relay.clear_scripts();
    script_sign_in(" ");
    EXPECT_EQ(failure_of(open_embedded_page(c, online_studio_page(), {0, 0, 1, 1})),
              (Failure{"toolOperationFailed", "在线页面授权流程返回无效参数", false}));
    EXPECT_EQ(relay.request_count(), 1u);

    relay.clear_scripts();
    relay.on("POST", "/api/v1/auth/desktop/flows", FakeAnswer::text(200, R"({"code":"0","data":{}})"));
    EXPECT_EQ(failure_of(open_embedded_page(c, online_studio_page(), {0, 0, 1, 1})),
              (Failure{"network_error", "network response could not be read", false}));
    EXPECT_FALSE(views->has_view("online-studio"));
}

}  // namespace
}  // namespace varnel::purchases
