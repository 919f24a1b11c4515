#include "auth/session_store.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "util/time.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;

Session session_with(const std::string& access, const std::string& refresh, UtcTime expires_at) {
    Session session;
    session.access_token = access;
    session.refresh_token = refresh;
    session.token_type = "Bearer";
    session.expires_at = expires_at;
    session.user.id = 3;
    return session;
}

class SessionStore : public AuthTest {
protected:
    // The application folder is a plain file: no refresh token can be stored any more.
    void break_the_store() {
        std::filesystem::remove_all(home.config_home());
        std::ofstream(home.config_home()) << "not a folder";
    }
};

TEST_F(SessionStore, AccessTokenNeedsASessionButNotAnUnexpiredOne) {
    base::Result<std::string> none = require_access_token(context().session);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(base::error_code_text(none.error().code), "session_error");
    EXPECT_EQ(none.error().message, "The local session is unavailable.");
    EXPECT_FALSE(none.error().retryable);

    const UtcTime long_ago = util::utc_now() - std::chrono::hours(48);
    ASSERT_TRUE(persist_session(context(), session_with("acc-old", "ref-old", long_ago)).ok());
    EXPECT_EQ(require_access_token(context().session).value(), "acc-old");
    EXPECT_EQ(stored_token(), "ref-old");
}

TEST_F(SessionStore, RefusedStoreChangesNothingInMemory) {
    const UtcTime later = util::utc_now() + std::chrono::hours(1);
    break_the_store();
    base::Status first = persist_session(context(), session_with("acc-1", "ref-1", later));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(base::error_code_text(first.error().code), "credential_error");
    EXPECT_FALSE(current_session(context().session).has_value());
}

TEST_F(SessionStore, AnOlderGenerationCannotStore) {
    const UtcTime later = util::utc_now() + std::chrono::hours(1);
    const std::uint64_t before = session_generation(context().session);
    {
        std::unique_lock lock(state->session_lock);
        ++state->session_generation;
    }
    base::Status stale = persist_session(context(), session_with("acc-1", "ref-1", later), before);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, "The local session is unavailable.");
    base::Status kept = keep_refresh_token(context(), "ref-2", before);
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error().message, "The local session is unavailable.");
    EXPECT_FALSE(current_session(context().session).has_value());
    EXPECT_FALSE(stored_token().has_value());
}

TEST_F(SessionStore, AKeptRefreshTokenLeavesTheCurrentSessionAlone) {
    const UtcTime later = util::utc_now() + std::chrono::hours(1);
    ASSERT_TRUE(persist_session(context(), session_with("acc-1", "ref-1", later)).ok());
    ASSERT_TRUE(keep_refresh_token(context(), "ref-2", session_generation(context().session)).ok());
    EXPECT_EQ(stored_token(), "ref-2");
    EXPECT_EQ(require_access_token(context().session).value(), "acc-1");
}

}  // namespace
}  // namespace varnel::auth
