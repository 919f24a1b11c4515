/*
 * Supplies the shared ground for purchase tests: a scripted HTTP relay, an in-memory view host, a
 * replaceable session and a compact form of errors. A test calls context() to bind these into the
 * object that the purchase functions take, then runs a function and inspects the relay's requests,
 * the recorded views or the returned result. The account callbacks reach back into the fixture, so
 * a change to the session after context() is seen by the next call. For the same reason a context
 * must not outlive the fixture that built it.
 */
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/desktop_login.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/session_store.hpp"
#include "purchases/context.hpp"
#include "relay/api.hpp"
#include "support/fake_relay.hpp"
#include "util/time.hpp"

namespace varnel::purchases {

// A child-view host that keeps its views in memory and fails the operations it is told to.
class RecordingViewHost final : public platform::EmbeddedViewHost {
public:
    // The spec stays as it was given to add_child_view, while rect, visible and url follow later
    // calls. After a navigation, url and view_spec.url can therefore differ.
    struct View {
        platform::ChildViewSpec view_spec;
        platform::ViewRect rect;
        bool visible = true;
        std::string url;
    };

    bool main_window = true;
    // Each failing call uses up one entry from the front and stores no view. With two texts
    // queued, the first two adds fail in that order and the third succeeds.
    std::vector<std::string> add_failures;  // display texts of the next failing add_child_view calls
    // Unlike add_failures this is not used up: every set_view_bounds call fails with this text
    // until a test resets it, even for a label that has no view.
    std::optional<std::string> bounds_failure;
    std::map<std::string, View> views;
    std::vector<std::string> opened_in_browser;

    bool has_main_window() const override { return main_window; }
    bool has_view(const std::string& label) const override { return views.count(label) > 0; }
    base::Status add_child_view(const platform::ChildViewSpec& view_spec,
                                const platform::ViewRect& rect) override {
        if (!add_failures.empty()) {
            // The text is copied before the erase, because a reference to the front element would
            // dangle once that element is removed.
            std::string text = add_failures.front();
            add_failures.erase(add_failures.begin());
            return fail(text);
        }
        // A label that already exists is overwritten without an error, and its view becomes
        // visible again with the new spec's address.
        views[view_spec.label] = View{view_spec, rect, true, view_spec.url};
        return {};
    }
    base::Status set_view_bounds(const std::string& label, const platform::ViewRect& rect) override {
        if (bounds_failure) return fail(*bounds_failure);
        if (!has_view(label)) return fail("no view");
        views[label].rect = rect;
        return {};
    }
    base::Status show_view(const std::string& label) override { return set_visible(label, true); }
    base::Status hide_view(const std::string& label) override { return set_visible(label, false); }
    // Succeeds for an unknown label too and records nothing, so a test cannot observe focus
    // through this host.
    base::Status focus_view(const std::string&) override { return {}; }
    base::Status close_view(const std::string& label) override {
        if (views.erase(label) == 0) return fail("no view");
        return {};
    }
    base::Status navigate_view(const std::string& label, const std::string& url) override {
        if (!has_view(label)) return fail("no view");
        views[label].url = url;
        return {};
    }
    void open_in_browser(const std::string& url) override { opened_in_browser.push_back(url); }

private:
    // Gives every simulated failure the same error code, so tests can tell them apart by message
    // alone.
    static base::CommandError fail(std::string text) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed, std::move(text));
    }
    // The lookup comes first because operator[] on the map would otherwise create an empty view
    // for an unknown label.
    base::Status set_visible(const std::string& label, bool visible) {
        if (!has_view(label)) return fail("no view");
        views[label].visible = visible;
        return {};
    }
};

// A signed-in desktop session, the fake relay as API base and site, and the recording host. The
// desktop-flow steps are the account subsystem's own, against the fake relay.
class PurchasesTest : public ::testing::Test {
protected:
    testing::FakeRelay relay;
    std::optional<auth::Session> session = desktop_session();
    std::shared_ptr<RecordingViewHost> views = std::make_shared<RecordingViewHost>();
    std::filesystem::path log_dir;
    int renewals = 0;

    void SetUp() override {
        // The process id and test name keep tests that run in parallel processes out of each
        // other's directory. The path is cleared but not created, so whatever writes logs there
        // has to create it.
        log_dir = std::filesystem::temp_directory_path() /
                  ("purchases-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(log_dir);
    }
    void TearDown() override { std::filesystem::remove_all(log_dir); }

    // The access token holds +, / and =, characters that URL encoding would change, so a header
    // check also shows that the token was sent verbatim. Expiry is one hour after the call.
    static auth::Session desktop_session() {
        auth::Session s;
        s.access_token = "desk+token/=";
        s.refresh_token = "desk-refresh";
        s.token_type = "Bearer";
        s.expires_at = util::utc_now() + std::chrono::hours(1);
        s.user = auth::UserSummary{42, "a@example.com", "ann", 12.5, "active"};
        return s;
    }

    relay::Endpoints endpoints() const {
        relay::Endpoints e;
        e.api_base = relay.url("/api/v1");
        e.site_base = relay.base_url() + "/";
        e.purchase_url = relay.url("/shop");
        e.hosts = {"corvane.example"};
        return e;
    }

    // The callbacks capture the fixture pointer and read session when they are called, not when
    // the context is built. A test can thus reset or replace the session after taking a context.
    PurchasesContext context() {
        PurchasesContext c;
        c.endpoints = endpoints();
        c.client = relay::build_relay_http_client();
        c.views = views;
        c.log_dir = log_dir;
        // Returns at once, so waits made through this callback cost no test time.
        c.pause = [](std::chrono::milliseconds) {};
        c.account.access_token = [this]() -> base::Result<std::string> {
            if (!session) return auth::session_unavailable_error();
            return session->access_token;
        };
        c.account.current_session = [this] { return session; };
        // Replaces the session even if it was empty and counts the call. Later access_token calls
        // return "renewed-token", which lets a test distinguish requests sent before and after a
        // renewal.
        c.account.renew_session = [this]() -> base::Result<auth::Session> {
            ++renewals;
            session = desktop_session();
            session->access_token = "renewed-token";
            return *session;
        };
        c.account.new_pkce_pair = []() -> base::Result<PkceCodes> {
            auto pair = auth::generate_pkce_pair();
            if (!pair) return std::move(pair).error();
            return PkceCodes{pair->verifier, pair->challenge};
        };
        c.account.read_desktop_flow = [](const nlohmann::json& data) -> base::Result<DesktopFlowIds> {
            auto flow = auth::read_desktop_flow_response(util::JsonNode(data));
            if (!flow) return std::move(flow).error();
            return DesktopFlowIds{flow->flow_id, flow->user_code};
        };
        // The endpoints and client are captured by value, so this callback does not refer to the
        // local c, which is gone or moved once the function returns.
        const relay::Endpoints relay_endpoints = endpoints();
        c.account.exchange_desktop_flow = [relay_endpoints, client = c.client](
                                              const std::string& flow_id, const std::string& verifier,
                                              const std::string& device) -> base::Result<auth::Session> {
            auto exchanged = auth::exchange_desktop_flow(relay_endpoints, *client, flow_id, verifier, device);
            if (!exchanged) return std::move(exchanged).error();
            // The exchange yields a pair, and both halves are needed to build the session.
            return auth::session_from_tokens(exchanged->first, exchanged->second);
        };
        return c;
    }
};

// What a failed call answered: code text, message and retry flag.
struct Failure {
    std::string code;
    std::string message;
    bool retryable = false;
    // Member-wise equality lets one EXPECT_EQ check code, message and retry flag together.
    bool operator==(const Failure&) const = default;
};

// GoogleTest uses this to print a mismatch in words instead of raw bytes.
inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.code << " / " << failure.message << " / "
               << (failure.retryable ? "retryable" : "final");
}

// Success becomes nullopt, so a table can hold an optional failure and compare it in one step for
// both outcomes.
template <typename T>
std::optional<Failure> failure_of(const base::Result<T>& result) {
    if (result) return std::nullopt;
    return Failure{std::string(base::error_code_text(result.error().code)), result.error().message,
                   result.error().retryable};
}

}  // namespace varnel::purchases
