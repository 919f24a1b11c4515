#include "auth/desktop_poll.hpp"

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/desktop_login.hpp"
#include "util/time.hpp"

namespace varnel::auth {
namespace {

using std::chrono::seconds;
using testing::AuthTest;
using testing::FakeAnswer;
using testing::tokens_json;
using testing::user_json;

class DesktopPoll : public AuthTest {
protected:
    DesktopPoll() { pend("flow-1"); }

    void pend(const std::string& flow_id, UtcTime expires_at = util::utc_now() + seconds(600)) {
        PendingDesktopFlow flow;
        flow.flow_id = flow_id;
        flow.code_verifier = std::string(64, 'v');
        flow.device_name = "pc";
        flow.poll_interval = 5;
        flow.expires_at = expires_at;
        std::lock_guard lock(state->desktop_login_lock);
        state->desktop_login = flow;
    }

    std::optional<PendingDesktopFlow> pending() const {
        std::lock_guard lock(state->desktop_login_lock);
        return state->desktop_login;
    }

    std::string poll() {
        auto reply = poll_desktop_login(context());
        EXPECT_TRUE(reply.ok()) << reply.error().message;
        return reply.ok() ? reply->dump() : "";
    }

    std::size_t flow_queries() const { return count("GET", "auth/desktop/flows/flow-1"); }
};

TEST_F(DesktopPoll, OutcomesWithoutSigningIn) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        FakeAnswer answer;
        std::string reply;
        bool still_pending;
        std::int64_t interval_after;
    };
    const Case cases[] = {
        {"pending", FakeAnswer::envelope({{"status", "pending"}, {"pollInterval", 9}}),
         R"({"status":"pending","pollInterval":5,"retryable":true})", true, 5},
        {"empty status", FakeAnswer::envelope({{"status", ""}}),
         R"({"status":"pending","pollInterval":5,"retryable":true})", true, 5},
        {"no status", FakeAnswer::envelope(nlohmann::json::object()),
         R"({"status":"pending","pollInterval":5,"retryable":true})", true, 5},
        {"capital Pending", FakeAnswer::envelope({{"status", "Pending"}}),
         R"({"status":"failed","message":"failed","retryable":false})", true, 5},
        {"denied, empty reason", FakeAnswer::envelope({{"status", "denied"}, {"reason", ""}}),
         R"({"status":"failed","message":"","retryable":false})", true, 5},
        {"denied, no reason", FakeAnswer::envelope({{"status", "denied"}, {"reason", nullptr}}),
         R"({"status":"failed","message":"failed","retryable":false})", true, 5},
        {"slow down", FakeAnswer::envelope({{"status", "slow_down"}}),
         R"({"status":"slow_down","pollInterval":10,"retryable":true})", true, 10},
        {"slow down with interval", FakeAnswer::envelope({{"status", "slow_down"}, {"poll_interval", 7}}),
         R"({"status":"slow_down","pollInterval":12,"retryable":true})", true, 12},
        {"slow down at the limit", FakeAnswer::envelope({{"status", "slow_down"}, {"pollInterval", max}}),
         R"({"status":"slow_down","pollInterval":9223372036854775807,"retryable":true})", true, max},
        {"relay expired", FakeAnswer::envelope({{"status", "DESKTOP_FLOW_EXPIRED"}}),
         R"({"status":"DESKTOP_FLOW_EXPIRED","retryable":false})", false, 0},
        {"relay cancelled", FakeAnswer::envelope({{"status", "DESKTOP_FLOW_CANCELLED"}}),
         R"({"status":"DESKTOP_FLOW_CANCELLED","retryable":false})", false, 0},
        {"not found", FakeAnswer::json(404, nlohmann::json::object()),
         R"({"status":"unavailable","message":"桌面授权服务尚未启用，请先在Varnel Corvane 完成服务端升级。","retryable":false})",
         false, 0},
        {"server error", FakeAnswer::json(500, {{"message", "boom"}}),
         R"({"status":"network_error","message":"boom","pollInterval":5,"retryable":true})", true, 5},
        {"both token spellings", FakeAnswer::envelope({{"status", "pending"}, {"token", 1}, {"tokens", 2}}),
         R"({"status":"network_error","message":"network response could not be read","pollInterval":5,"retryable":true})",
         true, 5},
        {"text interval", FakeAnswer::envelope({{"status", "slow_down"}, {"pollInterval", "7"}}),
         R"({"status":"network_error","message":"network response could not be read","pollInterval":5,"retryable":true})",
         true, 5},
        {"null status", FakeAnswer::envelope({{"status", nullptr}}),
         R"({"status":"network_error","message":"network response could not be read","pollInterval":5,"retryable":true})",
         true, 5},
    };
    for (const Case& c : cases) {
        pend("flow-1");
        on("GET", "auth/desktop/flows/flow-1", c.answer);
        EXPECT_EQ(poll(), c.reply) << c.name;
        auto flow = pending();
        EXPECT_EQ(flow.has_value(), c.still_pending) << c.name;
        if (flow) {
            EXPECT_EQ(flow->poll_interval, c.interval_after) << c.name;
        }
        EXPECT_FALSE(current_session(context().session).has_value()) << c.name;
    }
    EXPECT_EQ(flow_queries(), std::size(cases));
}

TEST_F(DesktopPoll, AnsweredWithoutAskingTheRelay) {
    // Past the expiry: answered on every poll, and the flow stays until replaced or cancelled.
    pend("flow-1", util::utc_now() - seconds(1));
    EXPECT_EQ(poll(), R"({"status":"DESKTOP_FLOW_EXPIRED","retryable":false})");
    EXPECT_EQ(poll(), R"({"status":"DESKTOP_FLOW_EXPIRED","retryable":false})");
    EXPECT_TRUE(pending().has_value());

    pend("flow-1");
    pending()->cancel_flag->store(true);
    EXPECT_EQ(poll(), R"({"status":"DESKTOP_FLOW_CANCELLED","retryable":false})");

    cancel_desktop_login(context());
    EXPECT_EQ(
        poll(),
        R"({"status":"DESKTOP_FLOW_EXPIRED","message":"desktop login flow ID is invalid","retryable":false})");
    EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(DesktopPoll, UnusableApiBaseIsACredentialStatus) {
    relay::Endpoints endpoints = *state->endpoints;
    endpoints.api_base = "";
    state->endpoints = std::make_shared<const relay::Endpoints>(endpoints);
    EXPECT_EQ(
        poll(),
        R"({"status":"credential_error","message":"invalid API endpoint: /auth/desktop/flows/flow-1","pollInterval":5,"retryable":true})");
}

TEST_F(DesktopPoll, FlowIdIsOneEncodedPathSegment) {
    pend("a/b?c#d e");
    relay.on_prefix("GET", path("auth/desktop/flows/"), FakeAnswer::envelope({{"status", "pending"}}));
    poll();
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/auth/desktop/flows/a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(requests[0].query, "");
}

TEST_F(DesktopPoll, AuthenticatedWithTokensInTheAnswer) {
    nlohmann::json data = {
        {"status", "authenticated"}, {"tokens", tokens_json("acc-9", "ref-9")}, {"user", user_json()}};
    on("GET", "auth/desktop/flows/flow-1", FakeAnswer::envelope(data));
    auto reply = poll_desktop_login(context());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ((*reply)["status"], "authenticated");
    EXPECT_EQ((*reply)["session"]["accessToken"], "acc-9");
    EXPECT_EQ((*reply)["retryable"], false);
    EXPECT_FALSE(reply->contains("pollInterval"));
    EXPECT_EQ(count("POST", "auth/desktop/flows/exchange"), 0u);
    EXPECT_FALSE(pending().has_value());
    EXPECT_EQ(stored_token(), "ref-9");
    EXPECT_EQ(require_access_token(context().session).value(), "acc-9");
}

TEST_F(DesktopPoll, AuthenticatedCollectsTheTokensByExchange) {
    on("GET", "auth/desktop/flows/flow-1",
       FakeAnswer::envelope({{"status", "authenticated"}, {"token", tokens_json("unused", "unused")}}));

    // No token set: the command fails and the flow stays for the next poll.
    enqueue("POST", "auth/desktop/flows/exchange", FakeAnswer::envelope({{"user", user_json()}}));
    auto no_tokens = poll_desktop_login(context());
    ASSERT_FALSE(no_tokens.ok());
    EXPECT_EQ(base::error_code_text(no_tokens.error().code), "network_error");
    EXPECT_EQ(no_tokens.error().message, "desktop login exchange failed");
    EXPECT_FALSE(no_tokens.error().retryable);
    EXPECT_TRUE(pending().has_value());

    enqueue("POST", "auth/desktop/flows/exchange", FakeAnswer::envelope({{"token", tokens_json()}}));
    auto no_user = poll_desktop_login(context());
    ASSERT_FALSE(no_user.ok());
    EXPECT_EQ(no_user.error().message, "authentication response omitted the user");

    // Both `token` and `tokens`: `token` counts.
    enqueue("POST", "auth/desktop/flows/exchange",
            FakeAnswer::envelope({{"token", tokens_json("acc-t", "ref-t")},
                                  {"tokens", tokens_json("acc-s", "ref-s")},
                                  {"user", user_json()}}));
    auto signed_in = poll_desktop_login(context());
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().message;
    EXPECT_EQ((*signed_in)["session"]["accessToken"], "acc-t");
    EXPECT_EQ(stored_token(), "ref-t");
    EXPECT_FALSE(pending().has_value());

    EXPECT_EQ(flow_queries(), 3u);
    const auto exchanges = relay.requests_to("POST", path("auth/desktop/flows/exchange"));
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0].body,
              R"({"flow_id":"flow-1","code_verifier":")" + std::string(64, 'v') + R"(","device_name":"pc"})");
    EXPECT_FALSE(exchanges[0].header("Authorization").has_value());
}

// A poll that still holds a replaced flow neither signs in nor touches the new flow.
TEST_F(DesktopPoll, ReplacedFlowCannotSignIn) {
    on("GET", "auth/desktop/flows/flow-1",
       FakeAnswer::envelope({{"status", "authenticated"}, {"token", tokens_json()}, {"user", user_json()}})
           .after(std::chrono::milliseconds(400)));
    on("POST", "auth/desktop/flows",
       FakeAnswer::envelope({{"flowId", "flow-2"},
                             {"userCode", "C"},
                             {"verificationPath", "/v"},
                             {"expiresIn", 600},
                             {"pollInterval", 5}}));

    auto late = std::async(std::launch::async, [&] { return poll_desktop_login(context()); });
    ASSERT_TRUE(relay.wait_for_requests(1));
    ASSERT_TRUE(start_desktop_login(context()).ok());

    auto reply = late.get();
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->dump(), R"({"status":"DESKTOP_FLOW_CANCELLED","retryable":false})");
    EXPECT_FALSE(current_session(context().session).has_value());
    EXPECT_FALSE(stored_token().has_value());
    ASSERT_TRUE(pending().has_value());
    EXPECT_EQ(pending()->flow_id, "flow-2");
}

TEST_F(DesktopPoll, LateEndOfAReplacedFlowKeepsTheNewOne) {
    on("GET", "auth/desktop/flows/flow-1",
       FakeAnswer::envelope({{"status", "DESKTOP_FLOW_EXPIRED"}}).after(std::chrono::milliseconds(300)));
    auto late = std::async(std::launch::async, [&] { return poll_desktop_login(context()); });
    ASSERT_TRUE(relay.wait_for_requests(1));
    pend("flow-2");
    EXPECT_EQ(late.get().value().dump(), R"({"status":"DESKTOP_FLOW_EXPIRED","retryable":false})");
    ASSERT_TRUE(pending().has_value());
    EXPECT_EQ(pending()->flow_id, "flow-2");
}

}  // namespace
}  // namespace varnel::auth
