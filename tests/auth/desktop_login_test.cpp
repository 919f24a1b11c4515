#include "auth/desktop_login.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/auth_fixture.hpp"
#include "support/special_nodes.hpp"
#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace varnel::auth {
namespace {

using testing::AuthTest;
using testing::FakeAnswer;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        if (old) saved_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { saved_ ? ::setenv(name_, saved_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(Pkce, VerifierAndChallenge) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::set<std::string> verifiers;
    for (int i = 0; i < 4; ++i) {
        auto pair = generate_pkce_pair();
        ASSERT_TRUE(pair.ok());
        EXPECT_EQ(pair->verifier.size(), 64u);
        EXPECT_EQ(pair->verifier.find_first_not_of(alphabet), std::string::npos);
        EXPECT_EQ(pair->challenge.size(), 43u);
        EXPECT_EQ(pair->challenge, util::base64url_encode(util::digest_bytes(util::sha256(pair->verifier))));
        verifiers.insert(pair->verifier);
    }
    EXPECT_EQ(verifiers.size(), 4u);
}

TEST(DeviceName, EnvironmentThenHostName) {
    {
        ScopedEnv computer("COMPUTERNAME", "   ");
        ScopedEnv host("HOSTNAME", "  build-box \t");
        EXPECT_EQ(desktop_device_name(), "build-box");
    }
    {
        ScopedEnv computer("COMPUTERNAME", " WS-1 ");
        ScopedEnv host("HOSTNAME", "other");
        EXPECT_EQ(desktop_device_name(), "WS-1");
    }
    {
        ScopedEnv computer("COMPUTERNAME", nullptr);
        ScopedEnv host("HOSTNAME", "\xFF\xFE");
        char system_name[256] = {};
        ::gethostname(system_name, sizeof system_name - 1);
        const std::string expected = std::string(system_name).empty() ? "desktop" : std::string(system_name);
        EXPECT_EQ(desktop_device_name(), expected);
    }
}

TEST(VerificationUrl, JoinsAndChecksTheOrigin) {
    struct Case {
        std::string path;
        std::string site;
        std::string expected;  // empty: refused with `error`
        std::string error;
    };
    const std::string site = "https://site.example";
    const Case cases[] = {
        {"/device?code=AB", site, "https://site.example/device?code=AB", ""},
        {"device?code=AB", site, "https://site.example/device?code=AB", ""},
        {"", site, "https://site.example/", ""},
        {"https://site.example:8443/d", site, "https://site.example:8443/d", ""},
        {"https://SITE.example/d", site, "https://site.example/d", ""},
        {"https://evil.example/d", site, "", "invalid verification URL origin"},
        {"http://site.example/d", site, "", "invalid verification URL origin"},
        {"HTTPS://site.example/d", site, "https://site.example/HTTPS://site.example/d", ""},
        {"/device", "http://site.example", "", "invalid verification URL origin"},
        {"/device", "not a url", "", "invalid verification URL: not a url/device"},
    };
    for (const Case& c : cases) {
        auto url = resolve_verification_url(c.path, c.site);
        if (c.expected.empty()) {
            ASSERT_FALSE(url.ok()) << c.path;
            EXPECT_EQ(base::error_code_text(url.error().code), "session_error");
            EXPECT_EQ(url.error().message, c.error) << c.path;
            EXPECT_FALSE(url.error().retryable);
        } else {
            ASSERT_TRUE(url.ok()) << c.path << ": " << url.error().message;
            EXPECT_EQ(*url, c.expected);
        }
    }
}

TEST(DesktopLoginUnavailable, RecognisedByStatusOrText) {
    auto error = [](base::ErrorCode code, const char* message) {
        return base::new_command_error(code, message);
    };
    EXPECT_TRUE(is_desktop_login_unavailable(error(base::ErrorCode::network, "HTTP 404 Not Found: x")));
    EXPECT_TRUE(
        is_desktop_login_unavailable(error(base::ErrorCode::network, "HTTP 405 Method Not Allowed: x")));
    EXPECT_TRUE(is_desktop_login_unavailable(
        error(base::ErrorCode::network, "desktop login service unavailable now")));
    EXPECT_FALSE(is_desktop_login_unavailable(error(base::ErrorCode::session, "HTTP 404 Not Found: x")));
    EXPECT_FALSE(
        is_desktop_login_unavailable(error(base::ErrorCode::network, "request failed with HTTP 500")));
}

class DesktopLoginStart : public AuthTest {
protected:
    static nlohmann::json flow_data() {
        return {{"flowId", "flow-1"},
                {"userCode", " ABCD-1234 "},
                {"verificationPath", "/desktop/verify?flow=flow-1"},
                {"expiresIn", 600},
                {"pollInterval", 5}};
    }
    std::filesystem::path log_file() const {
        return home.config_home() / "cloud.tessaro.varnelai/logs/desktop-login.log";
    }
};

TEST_F(DesktopLoginStart, CreatesTheFlowAndKeepsItPending) {
    on("POST", "auth/desktop/flows", FakeAnswer::envelope(flow_data()));
    ScopedEnv computer("COMPUTERNAME", "my-pc");
    auto reply = start_desktop_login(context());
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(
        reply->dump(),
        R"({"flowId":"flow-1","userCode":" ABCD-1234 ","verificationUrl":"https://site.example/desktop/verify?flow=flow-1",)"
        R"("expiresIn":600,"pollInterval":5})");

    const auto requests = relay.requests_to("POST", path("auth/desktop/flows"));
    ASSERT_EQ(requests.size(), 1u);
    const nlohmann::json body = requests[0].json();
    EXPECT_EQ(requests[0].body.find("{\"code_challenge\":"), 0u);
    EXPECT_EQ(body["code_challenge_method"], "S256");
    EXPECT_EQ(body["device_name"], "my-pc");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());

    std::lock_guard lock(state->desktop_login_lock);
    ASSERT_TRUE(state->desktop_login.has_value());
    EXPECT_EQ(state->desktop_login->flow_id, "flow-1");
    EXPECT_EQ(state->desktop_login->poll_interval, 5);
    EXPECT_EQ(body["code_challenge"],
              util::base64url_encode(util::digest_bytes(util::sha256(state->desktop_login->code_verifier))));
}

TEST_F(DesktopLoginStart, RefusedAnswersLeaveNothingPending) {
    struct Case {
        const char* name;
        nlohmann::json data;
        std::string message;
    };
    auto with = [](const char* key, nlohmann::json value) {
        nlohmann::json data = flow_data();
        if (value.is_null()) {
            data.erase(key);
        } else {
            data[key] = value;
        }
        return data;
    };
    const Case cases[] = {
        {"blank flow id", with("flowId", "  "), "desktop login flow ID is invalid"},
        {"blank user code", with("userCode", "\t"), "desktop login pairing code is invalid"},
        {"no lifetime", with("expiresIn", nullptr), "desktop login timing values are invalid"},
        {"negative lifetime", with("expiresIn", -1), "desktop login timing values are invalid"},
        {"zero interval", with("pollInterval", 0), "desktop login timing values are invalid"},
        {"foreign host", with("verificationPath", "https://evil.example/x"),
         "invalid verification URL origin"},
        {"fractional lifetime", with("expiresIn", 600.0), "network response could not be read"},
        {"both spellings", with("flow_id", "x"), "network response could not be read"},
    };
    for (const Case& c : cases) {
        on("POST", "auth/desktop/flows", FakeAnswer::envelope(c.data));
        auto reply = start_desktop_login(context());
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(reply.error().message, c.message) << c.name;
        std::lock_guard lock(state->desktop_login_lock);
        EXPECT_FALSE(state->desktop_login.has_value()) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(DesktopLoginStart, UnavailableServiceIsLoggedWithItsTarget) {
    const std::string target = relay.url("/api/v1/auth/desktop/flows");
    struct Case {
        FakeAnswer answer;
        std::string message;
    };
    const Case cases[] = {
        {FakeAnswer::json(404, {{"message", "no route"}}),
         "HTTP 404 Not Found: no route (target: " + target + ")"},
        {FakeAnswer::json(405, nlohmann::json::object()),
         "HTTP 405 Method Not Allowed: request failed with HTTP 405 Method Not Allowed (target: " + target +
             ")"},
        {FakeAnswer::json(503, {{"message", "desktop login service unavailable"}}),
         "desktop login service unavailable (target: " + target + ")"},
    };
    for (const Case& c : cases) {
        on("POST", "auth/desktop/flows", c.answer);
        auto reply = start_desktop_login(context());
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(base::error_code_text(reply.error().code), "network_error");
        EXPECT_EQ(reply.error().message, c.message);
        EXPECT_FALSE(reply.error().retryable);
    }

    std::ifstream log(log_file());
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        // "2024-05-01T10:20:30.123+00:00 desktop login failed target=... message=..."
        const std::size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        EXPECT_EQ(line.substr(space - 6, 6), "+00:00") << line;
        EXPECT_EQ(line.substr(space),
                  " desktop login failed target=" + target + " message=" +
                      (lines == 1   ? "HTTP 404 Not Found: no route"
                       : lines == 2 ? "HTTP 405 Method Not Allowed: request failed with HTTP 405 Method "
                                      "Not Allowed"
                                    : "desktop login service unavailable"));
    }
    EXPECT_EQ(lines, 3);

    // Any other failure is the request layer's, unchanged, and is not logged.
    on("POST", "auth/desktop/flows", FakeAnswer::json(500, {{"message", "boom"}}));
    auto other = start_desktop_login(context());
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "boom");
    EXPECT_TRUE(other.error().retryable);
    std::ifstream again(log_file());
    std::stringstream text;
    text << again.rdbuf();
    const std::string content = text.str();
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
}

// A FIFO or a link where the log should be never holds the failing sign-in, and nothing is
// written through the link.
TEST_F(DesktopLoginStart, ALogThatIsNoFileNeverHoldsTheFailingSignIn) {
    using ::varnel::testing::make_special_node;
    using ::varnel::testing::NodeKind;
    const std::filesystem::path notes = home.root() / "notes.txt";
    const std::pair<const char*, std::function<bool()>> kinds[] = {
        {"a FIFO", [&] { return make_special_node(log_file(), NodeKind::fifo); }},
        {"a link to the user's notes",
         [&] {
             std::ofstream(notes) << "my own notes\n";
             std::filesystem::create_symlink(notes, log_file());
             return true;
         }},
    };
    for (const auto& [kind, lay_out] : kinds) {
        SCOPED_TRACE(kind);
        std::error_code ignored;
        std::filesystem::remove_all(log_file(), ignored);
        std::filesystem::create_directories(log_file().parent_path());
        ASSERT_TRUE(lay_out());
        const std::filesystem::file_type laid = std::filesystem::symlink_status(log_file()).type();

        on("POST", "auth/desktop/flows", FakeAnswer::json(404, {{"message", "no route"}}));
        auto reply = start_desktop_login(context());
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message,
                  "HTTP 404 Not Found: no route (target: " + relay.url("/api/v1/auth/desktop/flows") + ")");
        EXPECT_EQ(std::filesystem::symlink_status(log_file()).type(), laid);
        if (std::filesystem::exists(notes)) {
            std::ifstream in(notes);
            std::stringstream text;
            text << in.rdbuf();
            EXPECT_EQ(text.str(), "my own notes\n");
        }
    }
}

TEST_F(DesktopLoginStart, CancelAnswersWhetherAFlowWasPending) {
    on("POST", "auth/desktop/flows", FakeAnswer::envelope(flow_data()));
    ASSERT_TRUE(start_desktop_login(context()).ok());
    std::shared_ptr<std::atomic<bool>> flag;
    {
        std::lock_guard lock(state->desktop_login_lock);
        flag = state->desktop_login->cancel_flag;
    }
    EXPECT_TRUE(cancel_desktop_login(context()));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(cancel_desktop_login(context()));
}

}  // namespace
}  // namespace varnel::auth
