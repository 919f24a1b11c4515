/*
 * Checks the conversions between JSON text, token and user records, and sessions, without a relay
 * or a store. Small helpers parse a text and pass its root to the readers, session_from_tokens
 * joins the two records and works out the expiry, and serialize_session writes the result back as
 * JSON. The tests share no state and can run in any order.
 */
#include "auth/session_records.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "util/time.hpp"

namespace varnel::auth {
namespace {

using std::chrono::seconds;

// Only the parsing has to succeed here. The reader's own result goes back to the caller, refusals
// included.
base::Result<TokenBundle> bundle_from(const std::string& text) {
    auto doc = util::parse_json_document(text);
    EXPECT_TRUE(doc.ok());
    return read_token_bundle(doc->root());
}

base::Result<UserSummary> user_from(const std::string& text) {
    auto doc = util::parse_json_document(text);
    EXPECT_TRUE(doc.ok());
    return read_user_summary(doc->root());
}

TEST(SessionFromTokens, LifetimeAndTokenType) {
    struct Case {
        std::int64_t lifetime;
        std::string type;
        std::int64_t expected_seconds;
        std::string expected_type;
    };
    // A lifetime of zero or less becomes 3600 seconds, and an empty type becomes "Bearer". A type
    // of one space is kept at this level; the password sign-in is where blank types are replaced.
    const Case cases[] = {
        {0, "", 3600, "Bearer"}, {-5, "Bearer", 3600, "Bearer"}, {1, "mac", 1, "mac"},
        {900, " ", 900, " "},    {86400, "", 86400, "Bearer"},
    };
    for (const Case& c : cases) {
        TokenBundle bundle{"a", "r", c.lifetime, c.type, std::string("scope")};
        // The clock is read on both sides of the call, so the expiry must lie between the two
        // readings plus the lifetime. For the third row that is one second after each, with no
        // guessed tolerance.
        const UtcTime before = util::utc_now();
        Session session = session_from_tokens(bundle, UserSummary{1, "", "", 0, ""});
        const UtcTime after = util::utc_now();
        EXPECT_GE(session.expires_at, before + seconds(c.expected_seconds)) << c.lifetime;
        EXPECT_LE(session.expires_at, after + seconds(c.expected_seconds)) << c.lifetime;
        EXPECT_EQ(session.token_type, c.expected_type);
        EXPECT_EQ(session.access_token, "a");
        EXPECT_EQ(session.refresh_token, "r");
    }
    // A lifetime beyond the clock's range is capped, not wrapped.
    TokenBundle huge{"a", "r", std::numeric_limits<std::int64_t>::max(), "", std::nullopt};
    EXPECT_EQ(session_from_tokens(huge, UserSummary{}).expires_at, UtcTime::max());
    // The capped time must still be writable as a date. Only some text is asked for, not an exact
    // value.
    EXPECT_GT(
        serialize_session(session_from_tokens(huge, UserSummary{}))["expiresAt"].get<std::string>().size(),
        0u);
}

TEST(SessionRecords, TokenBundleReader) {
    // Spellings may be mixed between different fields, an unknown key is skipped, and scope may be
    // null. The absent type is already "Bearer" when the reader returns.
    auto full = bundle_from(R"({"access_token":"a","refreshToken":"r","expires_in":60,"scope":null,"x":1})");
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->access_token, "a");
    EXPECT_EQ(full->expires_in, 60);
    EXPECT_EQ(full->token_type, "Bearer");
    EXPECT_FALSE(full->scope.has_value());

    // The array form goes by position: access token, refresh token, lifetime, type, scope.
    auto positional = bundle_from(R"(["a","r",5,"mac","read"])");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->token_type, "mac");
    EXPECT_EQ(positional->scope, "read");

    // In order: one field under both spellings, no refresh token, a fractional lifetime, a null
    // type (unlike scope, it may not be null), and an array that stops before the refresh token.
    for (const char* refused : {
             R"({"accessToken":"a","access_token":"b","refreshToken":"r"})",
             R"({"accessToken":"a"})",
             R"({"accessToken":"a","refreshToken":"r","expiresIn":1.5})",
             R"({"accessToken":"a","refreshToken":"r","tokenType":null})",
             R"(["a"])",
         }) {
        auto read = bundle_from(refused);
        EXPECT_FALSE(read.ok()) << refused;
    }
    auto duplicate = bundle_from(R"({"accessToken":"a","access_token":"b","refreshToken":"r"})");
    // The message names the camelCase field although the second key was spelled access_token.
    EXPECT_NE(duplicate.error().message.find("duplicate field `accessToken`"), std::string::npos);
}

TEST(SessionRecords, UserSummaryReader) {
    auto only_id = user_from(R"({"id":5})");
    ASSERT_TRUE(only_id.ok());
    EXPECT_EQ(only_id->id, 5);
    EXPECT_EQ(only_id->email, "");
    EXPECT_EQ(only_id->balance, 0);

    // This balance is 2^64 - 1, too large for a signed 64-bit integer. Read as a floating-point
    // number it is about 1.8e19 and passes; wrapped into a signed one it would be -1.
    auto big_balance = user_from(R"({"id":-1,"balance":18446744073709551615})");
    ASSERT_TRUE(big_balance.ok());
    EXPECT_GT(big_balance->balance, 1e19);

    // The id is required and must be a whole number; the text "5" is not converted. An e-mail may
    // be absent, as above, but not null.
    for (const char* refused : {R"({"email":"x"})", R"({"id":1.5})", R"({"id":"5"})", R"({"id":null})",
                                R"({"id":1,"email":null})"}) {
        EXPECT_FALSE(user_from(refused).ok()) << refused;
    }
    auto missing = user_from(R"({"email":"x"})");
    EXPECT_NE(missing.error().message.find("missing field `id`"), std::string::npos);
}

TEST(SessionRecords, SessionJsonForm) {
    Session session;
    session.access_token = "acc";
    session.refresh_token = "ref";
    session.token_type = "Bearer";
    session.user = UserSummary{9, "e@x", "u", 1.25, "ok"};

    session.expires_at = util::from_unix_seconds(1700000000);
    const nlohmann::ordered_json whole = serialize_session(session);
    EXPECT_EQ(
        whole.dump(),
        R"({"accessToken":"acc","refreshToken":"ref","tokenType":"Bearer","expiresAt":"2023-11-14T22:13:20Z",)"
        R"("user":{"id":9,"email":"e@x","username":"u","balance":1.25,"status":"ok"}})");

    // Half a second more than the time above. Whole seconds are written without a fraction, others
    // with three digits, here ".500Z".
    session.expires_at = util::from_unix_millis(1700000000500);
    EXPECT_EQ(serialize_session(session)["expiresAt"], "2023-11-14T22:13:20.500Z");

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Having no session is written as an explicit null, so the key is present either way.
    write_session_field(out, std::nullopt);
    EXPECT_EQ(out.dump(), R"({"session":null})");
}

}  // namespace
}  // namespace varnel::auth
