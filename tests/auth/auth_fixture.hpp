#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "auth/session.hpp"
#include "auth/session_store.hpp"
#include "relay/credential_store.hpp"
#include "relay/endpoints.hpp"
#include "support/fake_relay.hpp"
#include "support/loopback_state.hpp"
#include "support/temp_home.hpp"
#include "util/http_client.hpp"

namespace varnel::auth::testing {

using varnel::testing::FakeAnswer;
using varnel::testing::FakeRelay;

inline constexpr const char* api_prefix = "/api/v1/";

// A state whose relay is the fake relay on loopback, under a temporary HOME, in local storage
// mode unless a test chooses otherwise.
class AuthTest : public ::testing::Test {
protected:
    AuthTest() {
        relay::Endpoints endpoints = relay::default_endpoints();
        endpoints.api_base = relay.url("/api/v1");
        endpoints.site_base = "https://site.example";
        state = varnel::testing::loopback_state(endpoints);
        state->secure_storage_mode = relay::SecureStorageMode::local;
    }

    // The account subsystem's part of the state.
    AuthContext context() const { return app::auth_context(*state); }

    static std::string path(const std::string& relative) { return api_prefix + relative; }

    void on(const std::string& method, const std::string& relative, FakeAnswer answer) {
        relay.on(method, path(relative), std::move(answer));
    }
    void enqueue(const std::string& method, const std::string& relative, FakeAnswer answer) {
        relay.enqueue(method, path(relative), std::move(answer));
    }
    std::size_t count(const std::string& method, const std::string& relative) const {
        return relay.requests_to(method, path(relative)).size();
    }

    std::optional<std::string> stored_token(
        relay::SecureStorageMode mode = relay::SecureStorageMode::local) const {
        return relay::load_credential(refresh_token_account, mode).value();
    }

    // A signed-in session with the given tokens, stored as a sign-in would store it.
    void sign_in_as(const std::string& access, const std::string& refresh) {
        TokenBundle bundle;
        bundle.access_token = access;
        bundle.refresh_token = refresh;
        UserSummary user;
        user.id = 7;
        ASSERT_TRUE(persist_session(context(), session_from_tokens(bundle, user)).ok());
    }

    varnel::testing::TempHome home;
    FakeRelay relay;
    std::shared_ptr<app::AppState> state;
};

inline nlohmann::json user_json(std::int64_t id = 42) {
    return {
        {"id", id}, {"email", "a@example.com"}, {"username", "ann"}, {"balance", 12.5}, {"status", "active"}};
}

inline nlohmann::json tokens_json(const std::string& access = "acc-1", const std::string& refresh = "ref-1",
                                  std::int64_t expires_in = 900) {
    return {{"accessToken", access},
            {"refreshToken", refresh},
            {"expiresIn", expires_in},
            {"tokenType", "Bearer"}};
}

}  // namespace varnel::auth::testing
