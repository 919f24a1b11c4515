/*
 * Runs the two password sign-in steps against prepared relay answers and checks the request that
 * went out, the JSON reply, and what is left in memory and in the credential store. A test
 * registers an answer with on(), makes the call with context(), then reads the recorded requests
 * or the session; the answer has to be in place before the call. Memory and store belong to the
 * fixture, so a test can put an older session there first and see whether a failed sign-in leaves
 * it alone.
 */
#include "auth/password_login.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;
using testing::FakeAnswer;
using testing::tokens_json;
using testing::user_json;

class PasswordLogin : public AuthTest {
protected:
    // A complete sign-in payload: the token fields with the user object beside them. Tests copy it
    // and change or erase single keys, so that a different outcome can be put down to that key.
    nlohmann::json signed_in_data() {
        nlohmann::json data = tokens_json("acc-1", "ref-1");
        data["user"] = user_json();
        return data;
    }
};

TEST_F(PasswordLogin, SignsInAndStoresTheRefreshToken) {
    on("POST", "auth/login", FakeAnswer::envelope(signed_in_data()));
    // Both arguments are padded on purpose. The body checked below shows the e-mail trimmed and
    // the password sent exactly as typed, since spaces can be part of a password.
    auto reply = password_login(context(), "  a@example.com \t", "  secret  ");
    ASSERT_TRUE(reply.ok()) << reply.error().message;

    const auto requests = relay.requests_to("POST", path("auth/login"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"email":"a@example.com","password":"  secret  "})");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");

    EXPECT_EQ((*reply)["authenticated"], true);
    EXPECT_EQ((*reply)["requires2fa"], false);
    EXPECT_EQ((*reply)["session"]["accessToken"], "acc-1");
    // The whole key list is compared, so a two-factor field such as tempToken turning up in a
    // completed sign-in would fail here.
    EXPECT_EQ(std::vector<std::string>({"authenticated", "requires2fa", "session"}), ([&] {
                  std::vector<std::string> keys;
                  for (auto& item : reply->items()) keys.push_back(item.key());
                  return keys;
              }()));
    EXPECT_EQ(stored_token(), "ref-1");
    ASSERT_TRUE(current_session(context().session).has_value());
    EXPECT_EQ(require_access_token(context().session).value(), "acc-1");
}

TEST_F(PasswordLogin, SecondFactorAskedStoresNothing) {
    nlohmann::json data = signed_in_data();
    // The answer holds full tokens and a user as well as the flag. The flag must win: no session
    // may start until the second factor has been given.
    data["requires2fa"] = true;
    data["tempToken"] = "  tmp  ";
    data["userEmailMasked"] = "a***@example.com";
    on("POST", "auth/login", FakeAnswer::envelope(data));

    auto reply = password_login(context(), "a@example.com", "pw");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    // Comparing the whole dump shows that the tokens in the answer are not passed on. The
    // temporary token keeps its spaces here, because the second step trims it.
    EXPECT_EQ(
        reply->dump(),
        R"({"authenticated":false,"requires2fa":true,"tempToken":"  tmp  ","userEmailMasked":"a***@example.com"})");
    EXPECT_FALSE(current_session(context().session).has_value());
    EXPECT_FALSE(stored_token().has_value());

    // These answers use the snake_case spelling of both fields, so they also show that it is
    // understood. A blank or null temporary token counts as omitted, as the second step could not
    // be sent without one.
    for (const nlohmann::json& temp : {nlohmann::json("  "), nlohmann::json(nullptr)}) {
        on("POST", "auth/login", FakeAnswer::envelope({{"requires_2fa", true}, {"temp_token", temp}}));
        auto refused = password_login(context(), "a@example.com", "pw");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(base::error_code_text(refused.error().code), "session_error");
        EXPECT_EQ(refused.error().message, "two-factor login response omitted temporary token");
    }
}

TEST_F(PasswordLogin, TwoFactorCodeRules) {
    nlohmann::json data = signed_in_data();
    data["requires2fa"] = true;  // ignored by the second step
    on("POST", "auth/login/2fa", FakeAnswer::envelope(data));

    struct Case {
        const char* token;
        const char* code;
        bool accepted;
    };
    // After trimming, a code must be exactly six ASCII digits: five, seven, a letter or an inner
    // space are refused, and so are full-width digits, which take three bytes each. The last row
    // has a good code but a blank token, and gets the same message.
    const Case cases[] = {
        {"tmp", "123456", true},
        {" tmp ", " \t123456\t ", true},
        {"tmp", "12345", false},
        {"tmp", "1234567", false},
        {"tmp", "12a456", false},
        {"tmp", "123 456", false},
        {"tmp", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
         false},  // full width
        {"  ", "123456", false},
    };
    for (const Case& c : cases) {
        // Drops the requests of the earlier rows, so that the counts below, one when accepted and
        // none when refused, belong to this row alone.
        relay.clear_requests();
        auto reply = password_login_2fa(context(), c.token, c.code);
        if (c.accepted) {
            ASSERT_TRUE(reply.ok()) << c.code << ": " << reply.error().message;
            EXPECT_EQ((*reply)["accessToken"], "acc-1");
            const auto requests = relay.requests_to("POST", path("auth/login/2fa"));
            ASSERT_EQ(requests.size(), 1u);
            // Plain and padded input give the same body. The temporary token can therefore be
            // handed over just as the first step returned it.
            EXPECT_EQ(requests[0].body, R"({"temp_token":"tmp","totp_code":"123456"})");
        } else {
            ASSERT_FALSE(reply.ok()) << c.code;
            EXPECT_EQ(base::error_code_text(reply.error().code), "session_error");
            EXPECT_EQ(reply.error().message, "请输入有效的 6 位验证码。");
            // The code is checked before anything is sent, so a mistyped one never reaches the
            // relay.
            EXPECT_EQ(relay.request_count(), 0u) << c.code;
        }
    }
}

TEST_F(PasswordLogin, IncompleteAndUnreadableAnswers) {
    struct Case {
        const char* name;
        nlohmann::json data;
        std::string code;
        std::string message;
    };
    // A null user is treated like a missing one. The empty object lacks both user and tokens, and
    // its message names the user, so that check comes first.
    nlohmann::json no_user = tokens_json();
    no_user["user"] = nullptr;
    nlohmann::json blank_access = signed_in_data();
    blank_access["accessToken"] = " ";
    nlohmann::json no_refresh = signed_in_data();
    no_refresh.erase("refreshToken");
    const Case cases[] = {
        {"user null", no_user, "session_error", "authentication response omitted the user"},
        {"nothing", nlohmann::json::object(), "session_error", "authentication response omitted the user"},
        {"blank access", blank_access, "session_error", "authentication response omitted tokens"},
        {"no refresh", no_refresh, "session_error", "authentication response omitted tokens"},
    };
    // Registering an answer again for the same route takes the place of the previous one, which is
    // why each round sees its own data.
    for (const Case& c : cases) {
        on("POST", "auth/login", FakeAnswer::envelope(c.data));
        auto reply = password_login(context(), "a@example.com", "pw");
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(base::error_code_text(reply.error().code), c.code) << c.name;
        EXPECT_EQ(reply.error().message, c.message) << c.name;
    }

    // Both spellings of a field, or a null token: the reply cannot be read.
    for (const char* body : {R"({"code":0,"data":{"accessToken":"a","access_token":"b"}})",
                             R"({"code":0,"data":{"accessToken":null}})"}) {
        // A null token makes the whole answer unreadable and gives a network_error, whereas an
        // erased token, as in the "no refresh" row above, is read and then reported as a
        // session_error.
        on("POST", "auth/login", FakeAnswer::text(200, body, "application/json"));
        auto reply = password_login(context(), "a@example.com", "pw");
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(base::error_code_text(reply.error().code), "network_error");
        EXPECT_EQ(reply.error().message, "network response could not be read");
        EXPECT_FALSE(reply.error().retryable);
    }

    // The relay's refusal reaches the user with its own text.
    on("POST", "auth/login", FakeAnswer::envelope_error(1001, "wrong password"));
    auto refused = password_login(context(), "a@example.com", "pw");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "wrong password");
    EXPECT_TRUE(refused.error().retryable);
    EXPECT_FALSE(current_session(context().session).has_value());
}

TEST_F(PasswordLogin, TokenTypeAndUnknownKeys) {
    // A missing or blank type falls back to "Bearer". Any other text is kept untouched, so " mac "
    // keeps its spaces.
    for (const auto& [sent, expected] : std::vector<std::pair<nlohmann::json, std::string>>{
             {nullptr, "Bearer"}, {"", "Bearer"}, {"  ", "Bearer"}, {" mac ", " mac "}}) {
        nlohmann::json data = signed_in_data();
        data["scope"] = "all";
        // The null row stands for an absent key. It is not sent as null.
        if (sent.is_null()) {
            data.erase("tokenType");
        } else {
            data["tokenType"] = sent;
        }
        on("POST", "auth/login", FakeAnswer::envelope(data));
        auto reply = password_login(context(), "a@example.com", "pw");
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ((*reply)["session"]["tokenType"], expected);
    }
}

TEST_F(PasswordLogin, StoreFailureKeepsThePreviousSession) {
    sign_in_as("old-access", "old-refresh");
    // The application folder cannot be created any more: the refresh token cannot be stored.
    std::filesystem::remove_all(home.config_home());
    // With a regular file holding the folder's name, creating the folder fails whatever rights the
    // test runs with, which taking away write permission would not ensure.
    std::ofstream(home.config_home()) << "not a folder";
    on("POST", "auth/login", FakeAnswer::envelope(signed_in_data()));
    auto reply = password_login(context(), "a@example.com", "pw");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(base::error_code_text(reply.error().code), "credential_error");
    // The failed save must not touch the session in memory. Had it moved on to "acc-1", the user
    // would be signed in with a refresh token that no later start could find.
    EXPECT_EQ(require_access_token(context().session).value(), "old-access");
}

}  // namespace
}  // namespace varnel::auth
