/*
 * Tests how a session is renewed: a refresh token goes to auth/refresh, the new access token is
 * used to ask auth/me for the user, and then the session in memory is replaced. The relay spends a
 * refresh token on use, so its replacement has to reach the store even when the user step fails;
 * memory and store can then hold different tokens, and a later refresh tries the one in memory
 * first and the stored one next. Answers given with enqueue() are used once and before the
 * standing one set with on().
 */
#include "auth/session_refresh.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "platform/private_bus.hpp"
#include "platform/secret_service.hpp"
#include "util/time.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;
using testing::FakeAnswer;
using testing::tokens_json;
using testing::user_json;

class SessionRefresh : public AuthTest {
protected:
    void answer_refresh(const nlohmann::json& tokens) {
        on("POST", "auth/refresh", FakeAnswer::envelope(tokens));
    }
    void answer_user() { on("GET", "auth/me", FakeAnswer::envelope(user_json())); }
    // The bodies come in the order sent, so a test can check how many refreshes were made and
    // which token went first. relay.clear_requests() starts the list afresh.
    std::vector<std::string> refresh_bodies() const {
        std::vector<std::string> bodies;
        for (const auto& request : relay.requests_to("POST", path("auth/refresh")))
            bodies.push_back(request.body);
        return bodies;
    }
};

TEST_F(SessionRefresh, RestoreFromTheStoredTokenInEachMode) {
    for (relay::SecureStorageMode mode :
         {relay::SecureStorageMode::local, relay::SecureStorageMode::secure}) {
        // Declared inside the loop so that the lock lasts for the secure round and is released at
        // its end.
        std::optional<varnel::testing::SharedKeyringLock> keyring;
        if (mode == relay::SecureStorageMode::secure) {
            // Without a private bus the secure round is left out, which keeps the test away from a
            // real keyring. The local round still runs.
            if (!varnel::testing::on_private_session_bus()) continue;
            keyring.emplace();
            platform::delete_secret("drossmere", refresh_token_account);
        }
        relay.clear_requests();
        state->secure_storage_mode = mode;
        ASSERT_TRUE(relay::save_credential(refresh_token_account, "stored-ref", mode).ok());
        answer_refresh(tokens_json("acc-2", "ref-2"));
        answer_user();

        auto reply = restore_session(context());
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ((*reply)["accessToken"], "acc-2");
        EXPECT_EQ((*reply)["user"]["id"], 42);

        const auto refresh = relay.requests_to("POST", path("auth/refresh"));
        ASSERT_EQ(refresh.size(), 1u);
        EXPECT_EQ(refresh[0].body, R"({"refresh_token":"stored-ref"})");
        // The refresh token in the body is the proof here, so no access token goes along. The user
        // request that follows carries the one just received.
        EXPECT_FALSE(refresh[0].header("Authorization").has_value());
        const auto me = relay.requests_to("GET", path("auth/me"));
        ASSERT_EQ(me.size(), 1u);
        EXPECT_EQ(me[0].header("Authorization"), "Bearer acc-2");

        EXPECT_EQ(stored_token(mode), "ref-2");
        EXPECT_EQ(require_access_token(context().session).value(), "acc-2");
        if (mode == relay::SecureStorageMode::secure) {
            // The secure store took the new token; the table was never written.
            EXPECT_EQ(platform::read_secret("drossmere", refresh_token_account).secret, "ref-2");
            EXPECT_FALSE(stored_token(relay::SecureStorageMode::local).has_value());
            platform::delete_secret("drossmere", refresh_token_account);
        } else {
            // The secure round expects an empty table, so this round removes the row it made.
            ASSERT_TRUE(relay::delete_local_credential(refresh_token_account).ok());
        }
    }
}

TEST_F(SessionRefresh, RestoreAnswersNullForSessionFailures) {
    // With nothing stored, the restore answers null without asking the relay: a first start is not
    // an error.
    auto restored = restore_session(context());
    ASSERT_TRUE(restored.ok());
    EXPECT_TRUE(restored->is_null());
    EXPECT_EQ(relay.request_count(), 0u);

    ASSERT_TRUE(
        relay::save_credential(refresh_token_account, "stored-ref", relay::SecureStorageMode::local).ok());
    // A lost connection also gives null, and the stored token stays in place for another try.
    on("POST", "auth/refresh", FakeAnswer::dropped());
    EXPECT_TRUE(restore_session(context()).value().is_null());

    answer_refresh(tokens_json());
    on("GET", "auth/me", FakeAnswer::json(401, {{"message", "expired"}}));
    EXPECT_TRUE(restore_session(context()).value().is_null());
    EXPECT_FALSE(current_session(context().session).has_value());
    // The relay spent "stored-ref" on the refresh: the token it gave instead is the one kept, so a
    // later start can still restore once the user step answers again.
    EXPECT_EQ(stored_token(), "ref-1");
    answer_user();
    // Only the user route was given a new answer; auth/refresh goes on answering as before. The
    // last body shows that "ref-1", not the spent token, was sent.
    EXPECT_EQ(restore_session(context()).value()["user"]["id"], 42);
    EXPECT_EQ(refresh_bodies().back(), R"({"refresh_token":"ref-1"})");

    // A store that cannot be read is an error, not a missing session.
    std::filesystem::remove_all(home.config_home());
    std::ofstream(home.config_home()) << "not a folder";
    auto broken = restore_session(context());
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(base::error_code_text(broken.error().code), "credential_error");
}

TEST_F(SessionRefresh, EmptyRefreshTokenKeepsTheOneSent) {
    ASSERT_TRUE(
        relay::save_credential(refresh_token_account, "stored-ref", relay::SecureStorageMode::local).ok());
    // The answer also leaves out lifetime and type, so the session gets 3600 seconds and "Bearer".
    // An empty refresh token must not replace the stored one, or the next start could not restore.
    answer_refresh({{"access_token", "acc-3"}, {"refresh_token", ""}});
    answer_user();
    const UtcTime before = util::utc_now();
    auto reply = restore_session(context());
    ASSERT_TRUE(reply.ok());
    const Session session = current_session(context().session).value();
    EXPECT_EQ(session.refresh_token, "stored-ref");
    EXPECT_EQ(session.token_type, "Bearer");
    EXPECT_GE(session.expires_at, before + std::chrono::seconds(3600));
    EXPECT_EQ(stored_token(), "stored-ref");
}

TEST_F(SessionRefresh, RefreshUserRetriesOnceWithTheStoredToken) {
    sign_in_as("acc-old", "mem-ref");
    // Memory and store now hold different tokens, so the bodies below show which was sent in which
    // try.
    ASSERT_TRUE(
        relay::save_credential(refresh_token_account, "stored-ref", relay::SecureStorageMode::local).ok());
    // Used up by the first refresh, the one with "mem-ref". The second try then gets the standing
    // answer with the new tokens.
    enqueue("POST", "auth/refresh", FakeAnswer::json(401, {{"message", "revoked"}}));
    answer_refresh(tokens_json("acc-new", "ref-new"));
    answer_user();

    auto reply = refresh_session_user(context());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ((*reply)["accessToken"], "acc-new");
    EXPECT_EQ(refresh_bodies(), (std::vector<std::string>{R"({"refresh_token":"mem-ref"})",
                                                          R"({"refresh_token":"stored-ref"})"}));
    EXPECT_EQ(stored_token(), "ref-new");
}

TEST_F(SessionRefresh, RefreshUserFailures) {
    // Nothing in memory and nothing stored.
    auto nothing = refresh_session_user(context());
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().message, "The local session is unavailable.");
    EXPECT_FALSE(nothing.error().retryable);

    sign_in_as("acc-old", "mem-ref");

    // Both refreshes refused: retryable "session refresh failed", the old session stays.
    on("POST", "auth/refresh",
       FakeAnswer::text(200, R"({"code":0,"data":{"refreshToken":"a","refresh_token":"b"}})",
                        "application/json"));
    auto refused = refresh_session_user(context());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(base::error_code_text(refused.error().code), "session_error");
    EXPECT_EQ(refused.error().message, "session refresh failed");
    EXPECT_TRUE(refused.error().retryable);
    // Requests have not been cleared since the test began, so this count also shows that the first
    // call, with no token at hand, sent no refresh.
    EXPECT_EQ(refresh_bodies().size(), 2u);
    EXPECT_EQ(require_access_token(context().session).value(), "acc-old");

    // The user step fails: reported at once, no second refresh.
    relay.clear_requests();
    answer_refresh(tokens_json("acc-new", "ref-new"));
    // The refresh itself works this time. Trying again with the stored token would only spend
    // another one, so the failure is final and not retryable.
    on("GET", "auth/me", FakeAnswer::envelope_error(5, "gone"));
    auto invalid = refresh_session_user(context());
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "The saved session is no longer valid.");
    EXPECT_FALSE(invalid.error().retryable);
    EXPECT_EQ(refresh_bodies().size(), 1u);
    // The old session stays in memory because the new one has no user yet. Its refresh token is
    // already spent, which is what the next steps recover from.
    EXPECT_EQ(require_access_token(context().session).value(), "acc-old");
    // The relay spent "mem-ref": the token it gave instead is kept, and the next refresh, refused
    // the spent one in memory, goes on with it.
    EXPECT_EQ(stored_token(), "ref-new");
    relay.clear_requests();
    // The two answers are used in this order: "mem-ref" is refused, then "ref-new" from the store
    // is exchanged for "acc-3" and "ref-3".
    enqueue("POST", "auth/refresh", FakeAnswer::json(401, {{"message", "spent"}}));
    enqueue("POST", "auth/refresh", FakeAnswer::envelope(tokens_json("acc-3", "ref-3")));
    answer_user();
    auto renewed = refresh_session_user(context());
    ASSERT_TRUE(renewed.ok()) << renewed.error().message;
    EXPECT_EQ(refresh_bodies(),
              (std::vector<std::string>{R"({"refresh_token":"mem-ref"})", R"({"refresh_token":"ref-new"})"}));
    EXPECT_EQ(require_access_token(context().session).value(), "acc-3");
    EXPECT_EQ(stored_token(), "ref-3");
}

// The embedded pages renew the session before signing a page in; after a failed user step spent the
// refresh token in memory, they go on with the one the relay gave in its place, as the session
// user's refresh does.
TEST_F(SessionRefresh, EmbeddedPagesRenewWithTheStoredTokenAfterAFailedUserStep) {
    sign_in_as("acc-old", "mem-ref");
    answer_refresh(tokens_json("acc-2", "ref-2"));
    on("GET", "auth/me", FakeAnswer::envelope_error(5, "gone"));
    ASSERT_FALSE(refresh_session_user(context()).ok());
    // This and the next line make sure that the starting point is the one meant: the store already
    // has "ref-2" while memory still has the spent "mem-ref".
    ASSERT_EQ(stored_token(), "ref-2");
    ASSERT_EQ(current_session(context().session)->refresh_token, "mem-ref");

    relay.clear_requests();
    enqueue("POST", "auth/refresh", FakeAnswer::json(401, {{"message", "spent"}}));
    enqueue("POST", "auth/refresh", FakeAnswer::envelope(tokens_json("acc-3", "ref-3")));
    answer_user();
    // Built on the fixture's state, so renew_session works on the same session and store that
    // context() reads in the checks below.
    const app::Invocation call(app::CommandArgs("open_online_shop", nlohmann::json::object()), state,
                               nullptr);
    base::Result<Session> renewed = app::purchases_context(call).account.renew_session();
    ASSERT_TRUE(renewed.ok()) << renewed.error().message;
    EXPECT_EQ(renewed->access_token, "acc-3");
    EXPECT_EQ(refresh_bodies(),
              (std::vector<std::string>{R"({"refresh_token":"mem-ref"})", R"({"refresh_token":"ref-2"})"}));
    // The renewed session is also the one kept in memory, not just returned to the page, and the
    // store follows with "ref-3". The spent token is then gone from both places.
    EXPECT_EQ(require_access_token(context().session).value(), "acc-3");
    EXPECT_EQ(stored_token(), "ref-3");
}

}  // namespace
}  // namespace varnel::auth
