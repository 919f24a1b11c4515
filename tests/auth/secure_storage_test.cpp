/*
 * Switches the credential store between the table in the local database and the system secret
 * service, and checks the reply, the active mode and where the secrets end up. Two records hold
 * the mode, one in the app state and one as a database row, and two places hold the secrets, so
 * the tests seed one side, call update_secure_storage_mode, and then read the places directly.
 * Tests that read or write the keyring themselves hold a shared lock and clear their two accounts
 * before and after.
 */
#include "auth/secure_storage.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "platform/private_bus.hpp"
#include "platform/secret_service.hpp"
#include "relay/local_store.hpp"

namespace varnel::auth {
namespace {

using relay::SecureStorageMode;
using testing::AuthTest;

constexpr const char* backup_key_account = "backup/encryption-key-v1";
// Long enough for the credential store to refuse it. Tests put it in place past that check,
// straight into the table or the keyring, so that the later copy is what fails.
const std::string too_large(3000, 'x');
// The copy and the rollback of the target both fail for the same reason, and the message reports
// the two together.
const std::string too_large_message =
    "secure storage migration failed: credential is too large; target rollback failed: credential is too "
    "large";

// Reads the row itself rather than asking the app, which lets a test tell "never written"
// (nullopt) from a stored mode. It uses EXPECT because the ASSERT macros only work in functions
// that return void.
std::optional<std::string> stored_mode_row() {
    auto db = relay::open_local_store();
    EXPECT_TRUE(db.ok());
    SQLite::Statement query(*db,
                            "SELECT value FROM secure_storage_settings WHERE name = 'secure_storage_mode'");
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
}

// Writes a table row directly, past the size check of the credential store.
void put_table_row(const std::string& account, const std::string& secret) {
    auto db = relay::open_local_store();
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(db.ok());
    SQLite::Statement insert(*db,
                             "INSERT OR REPLACE INTO local_credentials (account, secret) VALUES (?1, ?2)");
    insert.bind(1, account);
    insert.bind(2, secret);
    insert.exec();
}

class SecureStorage : public AuthTest {};

// The fixed service and account names are shared by every test process on the test keyring.
class SecureStorageKeyring : public SecureStorage {
protected:
    void SetUp() override {
        VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
        // The lock has to come before the clearing, or this process would delete secrets that
        // another test process is still using.
        keyring_.emplace();
        clear_keyring();
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp left early. keyring_ is then empty, and without the
        // lock the shared accounts must not be touched.
        if (keyring_) clear_keyring();
    }
    static void clear_keyring() {
        platform::delete_secret("drossmere", refresh_token_account);
        platform::delete_secret("drossmere", backup_key_account);
    }

private:
    // Released when the fixture is destroyed, which is after TearDown, so the last clearing still
    // happens under the lock.
    std::optional<varnel::testing::SharedKeyringLock> keyring_;
};

// Letter case is ignored but nothing is trimmed: "LOCAL" is accepted, " local" and "secure\n" are
// not. The refused text is added to the message unchanged.
TEST(SecureStorageMode, ParsingAndNames) {
    EXPECT_EQ(relay::parse_secure_storage_mode("LOCAL").value(), SecureStorageMode::local);
    EXPECT_EQ(relay::parse_secure_storage_mode("Secure").value(), SecureStorageMode::secure);
    for (const char* refused : {" local", "", "sqlite", "secure\n"}) {
        auto parsed = relay::parse_secure_storage_mode(refused);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(base::error_code_text(parsed.error().code), "credential_error");
        EXPECT_EQ(parsed.error().message,
                  std::string("secure storage mode in the local database is invalid; ") + refused);
    }
    EXPECT_STREQ(relay::storage_backend_name(SecureStorageMode::secure), "secret-service");
    EXPECT_STREQ(relay::storage_backend_name(SecureStorageMode::local), "sqlite");
}

TEST_F(SecureStorage, SameModeAndInvalidArgument) {
    auto invalid = update_secure_storage_mode(context(), " local");
    ASSERT_FALSE(invalid.ok());
    // The two spaces before "local" are right: one belongs to the message and one to the argument.
    EXPECT_EQ(invalid.error().message, "secure storage mode in the local database is invalid;  local");
    EXPECT_FALSE(stored_mode_row().has_value());

    // Asking for the mode already in use migrates nothing, yet it writes the mode row, which was
    // absent a moment ago.
    auto same = update_secure_storage_mode(context(), "local");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same->dump(), R"({"mode":"local","migrated":false,"backend":"sqlite","cleanupWarning":null})");
    EXPECT_EQ(stored_mode_row(), "local");
}

TEST_F(SecureStorage, SwitchWithNothingStoredIsAMigration) {
    // "migrated" tells that the mode changed and no copy failed, not that a secret was moved: with
    // nothing stored it is still true.
    auto reply = update_secure_storage_mode(context(), "secure");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->dump(),
              R"({"mode":"secure","migrated":true,"backend":"secret-service","cleanupWarning":null})");
    EXPECT_EQ(app::current_secure_storage_mode(*state), SecureStorageMode::secure);
    EXPECT_EQ(stored_mode_row(), "secure");
}

TEST_F(SecureStorageKeyring, MovesSecretsBothWaysAndKeepsTheSourceCopies) {
    ASSERT_TRUE(relay::save_credential(refresh_token_account, "table-ref", SecureStorageMode::local).ok());
    ASSERT_TRUE(relay::save_credential(backup_key_account, "backup-key", SecureStorageMode::local).ok());

    auto to_secure = update_secure_storage_mode(context(), "secure");
    ASSERT_TRUE(to_secure.ok()) << to_secure.error().message;
    EXPECT_EQ(to_secure->dump(),
              R"({"mode":"secure","migrated":true,"backend":"secret-service","cleanupWarning":null})");
    EXPECT_EQ(app::current_secure_storage_mode(*state), SecureStorageMode::secure);
    EXPECT_EQ(stored_mode_row(), "secure");
    // Read straight from the keyring, because loading a credential in secure mode can fall back to
    // the table and would hide a copy that never happened.
    EXPECT_EQ(platform::read_secret("drossmere", refresh_token_account).secret, "table-ref");
    EXPECT_EQ(platform::read_secret("drossmere", backup_key_account).secret, "backup-key");
    // The switch copies and does not move: the table still has its value.
    EXPECT_EQ(stored_token(SecureStorageMode::local), "table-ref");

    auto settings = load_secure_storage_settings(context());
    EXPECT_EQ(settings.dump(),
              R"({"mode":"secure","systemStoreAvailable":true,"backend":"secret-service","warning":null})");

    // Back to local with a value that only the system store holds.
    ASSERT_TRUE(platform::write_secret("drossmere", refresh_token_account, "ss-ref").ok());
    // The first switch left "table-ref" in the table. With that row gone, the "ss-ref" found there
    // afterwards can only have come from the keyring.
    ASSERT_TRUE(relay::delete_local_credential(refresh_token_account).ok());
    auto to_local = update_secure_storage_mode(context(), "local");
    ASSERT_TRUE(to_local.ok());
    EXPECT_EQ(to_local->dump(),
              R"({"mode":"local","migrated":true,"backend":"sqlite","cleanupWarning":null})");
    EXPECT_EQ(stored_token(SecureStorageMode::local), "ss-ref");
    EXPECT_EQ(platform::read_secret("drossmere", refresh_token_account).secret, "ss-ref");
    // The backend follows the chosen mode, not what is available, and local mode carries its
    // warning even while the system store can be reached.
    EXPECT_EQ(load_secure_storage_settings(context()).dump(),
              R"({"mode":"local","systemStoreAvailable":true,"backend":"sqlite","warning":")" +
                  std::string(local_mode_warning) + R"("})");
}

TEST_F(SecureStorageKeyring, FailedCopyToLocalStillSwitches) {
    // Sets the mode in memory only, with no migration and no database row. The row found at the
    // end was therefore written by the switch itself.
    state->secure_storage_mode = SecureStorageMode::secure;
    ASSERT_TRUE(platform::write_secret("drossmere", refresh_token_account, too_large).ok());
    auto reply = update_secure_storage_mode(context(), "local");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ((*reply)["mode"], "local");
    // Going to local, a failed copy does not stop the switch. The call succeeds, and the failure
    // shows only in "migrated" and in the warning text.
    EXPECT_EQ((*reply)["migrated"], false);
    EXPECT_EQ((*reply)["cleanupWarning"], too_large_message);
    EXPECT_EQ(app::current_secure_storage_mode(*state), SecureStorageMode::local);
    EXPECT_EQ(stored_mode_row(), "local");
}

TEST_F(SecureStorageKeyring, FailedCopyToSecureKeepsTheMode) {
    put_table_row(refresh_token_account, too_large);
    // Going to secure, the same failure is an error: the mode in memory stays local and no row is
    // written, so the secret in the table remains the one in use.
    auto reply = update_secure_storage_mode(context(), "secure");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(base::error_code_text(reply.error().code), "credential_error");
    EXPECT_EQ(reply.error().message, too_large_message);
    EXPECT_EQ(app::current_secure_storage_mode(*state), SecureStorageMode::local);
    EXPECT_FALSE(stored_mode_row().has_value());
    EXPECT_EQ(load_secure_storage_settings(context())["warning"], local_mode_warning);
}

// Without a reachable system store, a secure-mode save falls back to the table: the switch
// succeeds and the probe reports the store unavailable. Runs in a fresh process, since the bus
// address is fixed once GLib has connected.
TEST(SecureStorageDeathTest, UnreachableSystemStore) {
    // This style runs the test binary again for the child instead of only forking, which gives the
    // fresh process needed here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can only answer through its exit code, so the checks are gathered in one flag. The
    // inner block ends before _Exit, which runs no destructors, so the fixture is destroyed first.
    EXPECT_EXIT(
        {
            bool good = false;
            {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnel-bus", 1);
                struct Probe : testing::AuthTest {
                    // Needed to make the fixture a concrete class. As a plain local object it gets
                    // no SetUp or TearDown call from gtest, so what the checks need has to come
                    // from its construction.
                    void TestBody() override {}
                    AuthContext auth_context() const { return context(); }
                } fixture;
                const AuthContext state = fixture.auth_context();
                good = relay::save_credential(refresh_token_account, "ref", SecureStorageMode::local).ok();
                auto reply = update_secure_storage_mode(state, "secure");
                good =
                    good && reply.ok() && (*reply)["migrated"] == true &&
                    load_secure_storage_settings(state).dump() ==
                        R"({"mode":"secure","systemStoreAvailable":false,"backend":"secret-service","warning":null})" &&
                    relay::load_credential(refresh_token_account, SecureStorageMode::secure).value() == "ref";
            }
            std::_Exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnel::auth
