#include "auth/logout.hpp"

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/password_login.hpp"
#include "auth/session_refresh.hpp"
#include "platform/private_bus.hpp"
#include "platform/secret_service.hpp"
#include "util/time.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;
using testing::FakeAnswer;
using testing::tokens_json;
using testing::user_json;

class Logout : public AuthTest {
protected:
    void detect_a_client() {
        std::lock_guard lock(state->detected_clients_lock);
        state->detected_clients["codex"] = clients::DetectedClient{"codex", {}};
    }
    bool no_detected_clients() const {
        std::lock_guard lock(state->detected_clients_lock);
        return state->detected_clients.empty();
    }
};

TEST_F(Logout, SignsOutWhateverTheRelayAnswers) {
    const std::pair<const char*, FakeAnswer> answers[] = {
        {"accepted", FakeAnswer::envelope(nullptr)},
        {"unauthorised", FakeAnswer::json(401, {{"message", "expired"}})},
        {"server error", FakeAnswer::json(500, nlohmann::json::object())},
        {"envelope error", FakeAnswer::envelope_error(3, "no")},
        {"connection dropped", FakeAnswer::dropped()},
    };
    for (const auto& [name, answer] : answers) {
        relay.clear_requests();
        sign_in_as("acc-1", "ref-1");
        detect_a_client();
        on("POST", "auth/logout", answer);

        logout(context());

        const auto requests = relay.requests_to("POST", path("auth/logout"));
        // libcurl itself tries a dropped reused connection once more.
        ASSERT_FALSE(requests.empty()) << name;
        EXPECT_EQ(requests[0].body, "{}");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer acc-1");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_FALSE(current_session(context().session).has_value()) << name;
        EXPECT_EQ(require_access_token(context().session).error().message,
                  "The local session is unavailable.");
        EXPECT_FALSE(stored_token().has_value()) << name;
        EXPECT_TRUE(no_detected_clients()) << name;
    }
}

TEST_F(Logout, WithoutASessionStillClearsTheStores) {
    ASSERT_TRUE(relay::save_credential(refresh_token_account, "ref-1", relay::SecureStorageMode::local).ok());
    detect_a_client();
    logout(context());
    logout(context());
    EXPECT_EQ(relay.request_count(), 0u);
    EXPECT_FALSE(stored_token().has_value());
    EXPECT_TRUE(no_detected_clients());
}

TEST_F(Logout, SecureModeClearsBothStoresAndLocalModeOnlyTheTable) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    varnel::testing::SharedKeyringLock keyring;
    const auto system_store = [] { return platform::read_secret("drossmere", refresh_token_account); };

    state->secure_storage_mode = relay::SecureStorageMode::secure;
    ASSERT_TRUE(platform::write_secret("drossmere", refresh_token_account, "ss-ref").ok());
    ASSERT_TRUE(
        relay::save_credential(refresh_token_account, "table-ref", relay::SecureStorageMode::local).ok());
    ::testing::internal::CaptureStderr();
    logout(context());
    EXPECT_EQ(system_store().status, platform::SecretOutcome::Status::no_entry);
    EXPECT_FALSE(stored_token().has_value());
    // A second sign-out finds no entry: nothing to report.
    logout(context());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    state->secure_storage_mode = relay::SecureStorageMode::local;
    ASSERT_TRUE(platform::write_secret("drossmere", refresh_token_account, "ss-ref").ok());
    ASSERT_TRUE(
        relay::save_credential(refresh_token_account, "table-ref", relay::SecureStorageMode::local).ok());
    logout(context());
    EXPECT_EQ(system_store().secret, "ss-ref");
    EXPECT_FALSE(stored_token().has_value());
    platform::delete_secret("drossmere", refresh_token_account);
}

// An operation whose relay call is still under way when the user signs out must not bring the
// session or the stored refresh token back when it finishes.
TEST_F(Logout, OperationsFinishingAfterSignOutStaySignedOut) {
    const auto slow = std::chrono::milliseconds(300);
    nlohmann::json login = tokens_json("acc-new", "ref-new");
    login["user"] = user_json();

    struct Case {
        const char* name;
        std::function<void()> script;
        std::function<bool()> operation;  // true when it reported a failure or no session
    };
    const Case cases[] = {
        {"password sign-in", [&] { on("POST", "auth/login", FakeAnswer::envelope(login).after(slow)); },
         [&] { return !password_login(context(), "a@example.com", "pw").ok(); }},
        {"restore",
         [&] {
             on("POST", "auth/refresh", FakeAnswer::envelope(tokens_json("acc-new", "ref-new")).after(slow));
             on("GET", "auth/me", FakeAnswer::envelope(user_json()));
         },
         [&] { return restore_session(context()).value().is_null(); }},
        {"refresh",
         [&] {
             on("POST", "auth/refresh", FakeAnswer::envelope(tokens_json("acc-new", "ref-new")).after(slow));
             on("GET", "auth/me", FakeAnswer::envelope(user_json()));
         },
         [&] { return !refresh_session_user(context()).ok(); }},
        {"desktop sign-in",
         [&] {
             PendingDesktopFlow flow;
             flow.flow_id = "f";
             flow.poll_interval = 5;
             flow.expires_at = util::utc_now() + std::chrono::seconds(600);
             {
                 std::lock_guard lock(state->desktop_login_lock);
                 state->desktop_login = flow;
             }
             nlohmann::json data = {{"status", "authenticated"},
                                    {"token", tokens_json("acc-new", "ref-new")},
                                    {"user", user_json()}};
             on("GET", "auth/desktop/flows/f", FakeAnswer::envelope(data).after(slow));
         },
         [&] { return !poll_desktop_login(context()).ok(); }},
    };
    on("POST", "auth/logout", FakeAnswer::envelope(nullptr));
    for (const Case& c : cases) {
        relay.clear_requests();
        sign_in_as("acc-old", "ref-old");
        c.script();
        auto finished = std::async(std::launch::async, c.operation);
        ASSERT_TRUE(relay.wait_for_requests(1)) << c.name;
        logout(context());
        EXPECT_TRUE(finished.get()) << c.name;
        EXPECT_FALSE(current_session(context().session).has_value()) << c.name;
        EXPECT_FALSE(stored_token().has_value()) << c.name;
    }
}

// A sign-in that completes while the sign-out waits for the relay is undone with it.
TEST_F(Logout, SignInCompletingDuringTheSignOutIsUndone) {
    sign_in_as("acc-old", "ref-old");
    on("POST", "auth/logout", FakeAnswer::envelope(nullptr).after(std::chrono::milliseconds(300)));
    nlohmann::json login = tokens_json("acc-new", "ref-new");
    login["user"] = user_json();
    on("POST", "auth/login", FakeAnswer::envelope(login));

    auto signing_out = std::async(std::launch::async, [&] { logout(context()); });
    ASSERT_TRUE(relay.wait_for_requests(1));
    ASSERT_TRUE(password_login(context(), "a@example.com", "pw").ok());
    signing_out.get();
    EXPECT_FALSE(current_session(context().session).has_value());
    EXPECT_FALSE(stored_token().has_value());
}

}  // namespace
}  // namespace varnel::auth
