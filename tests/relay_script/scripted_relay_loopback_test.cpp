// The scripted relay that the browser tests start as a program, played against the program's own
// account and keys code over loopback: what the relay answers must be what the program reads.

#include "support/relay_script/scripted_relay.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "auth/desktop_login.hpp"
#include "auth/desktop_poll.hpp"
#include "auth/logout.hpp"
#include "auth/password_login.hpp"
#include "auth/session.hpp"
#include "auth/session_refresh.hpp"
#include "auth/session_store.hpp"
#include "keys/key_lifecycle.hpp"
#include "keys/key_list.hpp"
#include "keys/model_commands.hpp"
#include "purchases/redeem.hpp"
#include "relay/credential_store.hpp"
#include "relay/endpoints.hpp"
#include "support/loopback_state.hpp"
#include "support/temp_home.hpp"
#include "util/http_client.hpp"

namespace varnel::testing::relay_script {
namespace {

using nlohmann::json;

constexpr const char* kSite = "https://site.example";

Scenario standard_scenario() {
    return load_scenario("standard", VARNEL_FAKE_SCENARIO_DIR);
}

// A program state pointed at a scripted relay on loopback, under a temporary HOME, keeping its
// refresh token in the local store.
class ScriptedRelayTest : public ::testing::Test {
protected:
    explicit ScriptedRelayTest(Scenario scenario = standard_scenario()) : scripted(std::move(scenario)) {
        relay::Endpoints endpoints = relay::default_endpoints();
        endpoints.api_base = scripted.relay().url("/api/v1");
        endpoints.gateway_base = scripted.relay().url("/v1");
        endpoints.site_base = kSite;
        endpoints.hosts = {"127.0.0.1"};
        state = varnel::testing::loopback_state(endpoints);
        state->secure_storage_mode = relay::SecureStorageMode::local;
    }

    void sign_in(const std::string& email, const std::string& password) {
        base::Result<nlohmann::ordered_json> reply =
            auth::password_login(app::auth_context(*state), email, password);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        ASSERT_EQ((*reply)["authenticated"], true);
    }

    // The gateway over plain http, which only tests allow.
    keys::RelayContext gateway_context() {
        keys::RelayContext relay = keys::relay_context(app::keys_context(*state));
        relay.gateway_scheme = "http";
        return relay;
    }

    std::vector<keys::KeySummary> listed_keys() {
        base::Result<std::vector<keys::KeySummary>> keys = keys::sync_keys(app::keys_context(*state));
        EXPECT_TRUE(keys.ok()) << keys.error().message;
        return keys.ok() ? *keys : std::vector<keys::KeySummary>{};
    }

    std::optional<keys::KeySummary> listed_key(std::int64_t id) {
        for (const keys::KeySummary& key : listed_keys()) {
            if (key.id == id) return key;
        }
        return std::nullopt;
    }

    std::optional<std::string> stored_refresh_token() {
        return relay::load_credential(auth::refresh_token_account, relay::SecureStorageMode::local).value();
    }

    TempHome home;
    ScriptedRelay scripted;
    std::shared_ptr<app::AppState> state;
};

TEST_F(ScriptedRelayTest, PasswordSignInGivesTheAccountAndRefusesAWrongPassword) {
    base::Result<nlohmann::ordered_json> wrong =
        auth::password_login(app::auth_context(*state), "ada@example.test", "nope");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "邮箱或密码错误。");
    EXPECT_FALSE(auth::current_session(app::auth_context(*state).session).has_value());

    sign_in(" ada@example.test ", "correct-horse-7");
    const std::optional<auth::Session> session = auth::current_session(app::auth_context(*state).session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user.email, "ada@example.test");
    EXPECT_EQ(session->user.balance, 128.5);
    EXPECT_EQ(stored_refresh_token(), session->refresh_token);
}

TEST_F(ScriptedRelayTest, TwoFactorSignInRefusesAWrongCodeWithTheRelaysMessageThenSignsIn) {
    base::Result<nlohmann::ordered_json> first =
        auth::password_login(app::auth_context(*state), "grace@example.test", "hopper-1906");
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_EQ((*first)["requires2fa"], true);
    EXPECT_EQ((*first)["userEmailMasked"], "g***@example.test");
    const std::string temp_token = (*first)["tempToken"];

    base::Result<nlohmann::ordered_json> wrong =
        auth::password_login_2fa(app::auth_context(*state), temp_token, "111111");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "Invalid verification code");

    base::Result<nlohmann::ordered_json> right =
        auth::password_login_2fa(app::auth_context(*state), temp_token, "246810");
    ASSERT_TRUE(right.ok()) << right.error().message;
    EXPECT_EQ((*right)["user"]["email"], "grace@example.test");

    // The temporary token is spent once it signed in.
    base::Result<nlohmann::ordered_json> again =
        auth::password_login_2fa(app::auth_context(*state), temp_token, "246810");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Two-factor session expired, please sign in again");
}

TEST_F(ScriptedRelayTest, RestoreRotatesTheStoredRefreshTokenAndSignOutEndsIt) {
    sign_in("ada@example.test", "correct-horse-7");
    const std::string first_token = *stored_refresh_token();
    const auto refresh_with = [&](const std::string& token) {
        const auth::AuthContext context = app::auth_context(*state);
        return auth::refresh_session_tokens(context, token, auth::session_generation(context.session));
    };

    // A fresh start of the program: nothing in memory, the token in the store.
    state->session.reset();
    base::Result<nlohmann::ordered_json> restored = auth::restore_session(app::auth_context(*state));
    ASSERT_TRUE(restored.ok()) << restored.error().message;
    ASSERT_FALSE(restored->is_null());
    EXPECT_EQ((*restored)["user"]["email"], "ada@example.test");
    const std::string second_token = *stored_refresh_token();
    EXPECT_NE(second_token, first_token);
    EXPECT_FALSE(refresh_with(first_token).ok()) << "a spent refresh token";

    auth::logout(app::auth_context(*state));
    EXPECT_FALSE(stored_refresh_token().has_value());
    EXPECT_FALSE(refresh_with(second_token).ok()) << "signed out on the relay";
}

TEST_F(ScriptedRelayTest, DesktopPairingSlowsDownThenSignsInThroughTheCodeExchange) {
    base::Result<nlohmann::ordered_json> started = auth::start_desktop_login(app::auth_context(*state));
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ((*started)["userCode"], "WDJB-MJHT");
    EXPECT_EQ((*started)["verificationUrl"], std::string(kSite) + "/desktop-auth?user_code=WDJB-MJHT");

    const std::vector<std::pair<std::string, json>> polls = {
        {"pending", 1}, {"slow_down", 6}, {"authenticated", nullptr}};
    for (const auto& [status, interval] : polls) {
        base::Result<nlohmann::ordered_json> poll = auth::poll_desktop_login(app::auth_context(*state));
        ASSERT_TRUE(poll.ok()) << poll.error().message;
        EXPECT_EQ((*poll)["status"], status);
        EXPECT_EQ(json(poll->value("pollInterval", nlohmann::ordered_json())), interval) << status;
    }
    ASSERT_EQ(scripted.relay().requests_to("POST", "/api/v1/auth/desktop/flows/exchange").size(), 1u);
    const std::optional<auth::Session> session = auth::current_session(app::auth_context(*state).session);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user.email, "ada@example.test");

    // The second pairing of the scenario expires on the relay's word.
    ASSERT_TRUE(auth::start_desktop_login(app::auth_context(*state)).ok());
    EXPECT_EQ((*auth::poll_desktop_login(app::auth_context(*state)))["status"], "pending");
    EXPECT_EQ((*auth::poll_desktop_login(app::auth_context(*state)))["status"], "DESKTOP_FLOW_EXPIRED");
}

TEST_F(ScriptedRelayTest, KeysAreListedWithTheirGroupsAndRates) {
    sign_in("ada@example.test", "correct-horse-7");
    const std::vector<keys::KeySummary> keys = listed_keys();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].name, "Laptop Claude");
    EXPECT_EQ(keys[0].group_name, "Claude Code");
    EXPECT_EQ(keys[0].masked_key, "sk-ada****4e65");
    EXPECT_EQ(keys[0].key, "") << "the list never carries key text";
    EXPECT_EQ(keys[0].quota_used, 12.75);
    EXPECT_EQ(keys[1].ip_whitelist, std::vector<std::string>{"203.0.113.0/24"});
    EXPECT_FALSE(keys[2].usable) << "an inactive key";

    base::Result<std::vector<keys::KeyGroup>> groups = keys::list_key_groups(app::keys_context(*state));
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0].user_rate_multiplier, 0.8);
    EXPECT_FALSE((*groups)[1].user_rate_multiplier.has_value());
    EXPECT_EQ((*groups)[1].rate_multiplier, 1.2);
    EXPECT_EQ((*groups)[2].platform, "deepseek");
}

TEST_F(ScriptedRelayTest, CreatedKeysAreListedEditedCopiedAndDeleted) {
    sign_in("ada@example.test", "correct-horse-7");
    keys::CreateKeyRequest request;
    request.name = "Fresh key";
    request.group_id = 2;
    request.expires_in_days = 30;
    base::Result<keys::KeyRecord> created = keys::create_api_key(app::keys_context(*state), request);
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_FALSE(created->key.empty());
    EXPECT_FALSE(created->expires_at.empty());
    ASSERT_TRUE(listed_key(created->id).has_value());
    EXPECT_EQ(listed_key(created->id)->group_name, "Codex");

    keys::UpdateKeyRequest update;
    update.id = created->id;
    update.name = "Renamed key";
    update.usable = false;
    ASSERT_TRUE(keys::update_api_key(app::keys_context(*state), update).ok());
    EXPECT_EQ(listed_key(created->id)->name, "Renamed key");
    EXPECT_FALSE(listed_key(created->id)->usable);

    base::Result<std::string> copied = keys::copy_api_key(app::keys_context(*state), created->id);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    EXPECT_EQ(*copied, created->key);

    ASSERT_TRUE(keys::delete_api_key(app::keys_context(*state), created->id).ok());
    EXPECT_FALSE(listed_key(created->id).has_value());
    EXPECT_FALSE(keys::delete_api_key(app::keys_context(*state), created->id).ok()) << "already gone";
}

TEST_F(ScriptedRelayTest, CopyingAKeyWithoutStoredTextRotatesIt) {
    sign_in("ada@example.test", "correct-horse-7");
    base::Result<std::string> copied = keys::copy_api_key(app::keys_context(*state), 104);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    EXPECT_TRUE(copied->starts_with("sk-"));
    EXPECT_EQ(scripted.relay().requests_to("POST", "/api/v1/keys/104/rotate").size(), 1u);
    EXPECT_EQ(keys::copy_api_key(app::keys_context(*state), 104).value(), *copied)
        << "the rotated text is kept";
}

TEST_F(ScriptedRelayTest, AnotherUsersKeyIsNotFound) {
    const std::string temp =
        (*auth::password_login(app::auth_context(*state), "grace@example.test", "hopper-1906"))["tempToken"];
    ASSERT_TRUE(auth::password_login_2fa(app::auth_context(*state), temp, "246810").ok());
    base::Result<std::string> copied = keys::copy_api_key(app::keys_context(*state), 101);
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message.find("API key not found"), std::string::npos) << copied.error().message;
}

TEST_F(ScriptedRelayTest, TheGatewayListsModelsAndAgentDirectoriesForAKey) {
    sign_in("ada@example.test", "correct-horse-7");
    base::Result<std::vector<keys::ImportModel>> models =
        keys::list_import_models(app::keys_context(*state), gateway_context(), 101);
    ASSERT_TRUE(models.ok()) << models.error().message;
    ASSERT_EQ(models->size(), 6u);
    EXPECT_EQ((*models)[0].id, "claude-sonnet-4-5");
    EXPECT_EQ((*models)[0].display_name, "Claude Sonnet 4.5");
    EXPECT_EQ((*models)[0].context_window, 200000);

    keys::DirectoryInputs inputs;
    inputs.relay = gateway_context();
    for (const std::string client : {"claude-desktop", "codex-desktop"}) {
        base::Result<keys::AgentModelDirectory> directory =
            keys::list_agent_models(app::keys_context(*state), inputs, 101, client);
        ASSERT_TRUE(directory.ok()) << client << ": " << directory.error().message;
        EXPECT_EQ(directory->client_id, client);
        EXPECT_EQ(directory->group_id, 1);
        EXPECT_FALSE(directory->local_bridge.has_value()) << client << " is served directly";
        ASSERT_FALSE(directory->models.empty());
        EXPECT_TRUE(directory->models[0].configurable);
    }

    // An inactive key is refused by the gateway.
    EXPECT_FALSE(keys::list_import_models(app::keys_context(*state), gateway_context(), 103).ok());
}

class ManyKeys : public ScriptedRelayTest {
protected:
    ManyKeys()
        : ScriptedRelayTest(
              read_scenario({{"groups", {{{"id", 1}, {"name", "Main"}, {"platform", "openai"}}}},
                             {"users",
                              {{{"id", 1},
                                {"email", "many@example.test"},
                                {"password", "pw"},
                                {"generatedKeys", 230}}}}})) {}
};

TEST_F(ScriptedRelayTest, ARedeemCodeAddsToTheBalanceOnce) {
    sign_in("ada@example.test", "correct-horse-7");
    purchases::PurchasesContext context;
    context.endpoints = *state->endpoints;
    context.client = state->api_client;
    context.account.access_token = [this] {
        return auth::require_access_token(app::auth_context(*state).session);
    };

    base::Result<purchases::RedeemCodeResponse> wrong = purchases::redeem_code(context, "NOT-A-CODE");
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message, "Invalid or already used redeem code");

    base::Result<purchases::RedeemCodeResponse> credit = purchases::redeem_code(context, " CRV-20-CREDIT ");
    ASSERT_TRUE(credit.ok()) << credit.error().message;
    EXPECT_EQ(credit->message, "20 credits added");
    EXPECT_EQ(credit->type, "balance");
    EXPECT_EQ(credit->value, 20);
    EXPECT_EQ(credit->new_balance, 148.5);
    EXPECT_FALSE(credit->new_concurrency.has_value());

    base::Result<purchases::RedeemCodeResponse> again = purchases::redeem_code(context, "CRV-20-CREDIT");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Invalid or already used redeem code");

    // Any other type reports no balance: the program reads the user again for it.
    base::Result<purchases::RedeemCodeResponse> plan = purchases::redeem_code(context, "CRV-PLUS-MONTH");
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->type, "subscription");
    EXPECT_FALSE(plan->new_balance.has_value());
}

TEST_F(ManyKeys, TheListIsReadPageByPage) {
    sign_in("many@example.test", "pw");
    EXPECT_EQ(listed_keys().size(), 230u);
    EXPECT_EQ(scripted.relay().requests_to("GET", "/api/v1/keys").size(), 3u);
}

TEST(ScenarioReading, EveryBuiltInScenarioReads) {
    std::size_t read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VARNEL_FAKE_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json") continue;
        EXPECT_NO_THROW(load_scenario(entry.path().string(), VARNEL_FAKE_SCENARIO_DIR)) << entry.path();
        ++read;
    }
    EXPECT_GE(read, 2u);
}

TEST(ScenarioReading, RefusesWhatItDoesNotKnow) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"a misspelt member", {{"user", json::array()}}},
        {"a key of an unknown group",
         {{"users", {{{"id", 1}, {"email", "a@x"}, {"keys", {{{"id", 5}, {"groupId", 9}}}}}}}}},
        {"a pairing user who is not a user", {{"pairings", {{{"user", "nobody@x"}}}}}},
        {"a two-factor code that is not six digits",
         {{"users", {{{"id", 1}, {"email", "a@x"}, {"twoFactorCode", "12345"}}}}}},
        {"an answer without a path", {{"answers", {{{"method", "GET"}}}}}},
        {"a redeem code without its code", {{"redeemCodes", {{{"value", 5}}}}}},
    };
    for (const auto& [name, value] : cases) EXPECT_THROW(read_scenario(value), std::runtime_error) << name;
}

}  // namespace
}  // namespace varnel::testing::relay_script
