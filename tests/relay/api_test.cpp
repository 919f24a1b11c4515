#include "relay/api.hpp"

#include <gtest/gtest.h>

#include "relay/build_config.hpp"
#include "support/fake_relay.hpp"
#include "support/ports.hpp"

namespace varnel::relay {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeRelay;
using testing::free_loopback_port;

const std::string relay_host(relay::build_config::relay_host);
const std::string legacy_a(relay::build_config::legacy_relay_hosts[0]);
const std::string legacy_b(relay::build_config::legacy_relay_hosts[1]);

struct TextCase {
    std::string input;
    std::string expected;
};

// ---- URL rules ---------------------------------------------------------------------------

TEST(ApiUrls, JoinPutsExactlyOneSlashBetweenBaseAndPath) {
    const struct {
        std::string base, path, expected;
    } cases[] = {
        {"https://relay.test/api/v1/", "/keys", "https://relay.test/api/v1/keys"},
        {"https://relay.test/api/v1///", "///keys", "https://relay.test/api/v1/keys"},
        {"https://relay.test/api/v1", "keys/12", "https://relay.test/api/v1/keys/12"},
        {"https://relay.test/api/v1", "", "https://relay.test/api/v1/"},
        {"https://" + legacy_a + "/api/v1/", "keys", "https://" + relay_host + "/api/v1/keys"},
        {"", "/keys", "/keys"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay::join_api_path(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(ApiUrls, ApiUrlRefusesWhatIsNotAUrl) {
    base::Result<std::string> ok = relay::api_url("https://relay.test/api/v1/", "auth/me");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "https://relay.test/api/v1/auth/me");

    const TextCase cases[] = {
        {"", "invalid API endpoint: /keys"},
        {"relay.test/api", "invalid API endpoint: relay.test/api/keys"},
        {"https://exa mple.test/", "invalid API endpoint: https://exa mple.test/keys"},
    };
    for (const auto& c : cases) {
        base::Result<std::string> url = relay::api_url(c.input, "keys");
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(base::error_code_text(url.error().code), "invalidInput");
        EXPECT_EQ(url.error().message, c.expected);
        EXPECT_FALSE(url.error().retryable);
    }
}

TEST(ApiUrls, GatewayUrlKeepsOneVersionSegment) {
    for (const char* path : {"models", "/models", "v1/models", "/v1/v1/models", "//v1/models"}) {
        EXPECT_EQ(relay::gateway_url("https://relay.test", path), "https://relay.test/v1/models") << path;
        EXPECT_EQ(relay::gateway_url("https://relay.test/v1/v1/", path), "https://relay.test/v1/models")
            << path;
    }
    for (const char* path : {"v1", "/v1", "", "v1/"}) {
        EXPECT_EQ(relay::gateway_url("https://relay.test/v1", path), "https://relay.test/v1") << path;
    }
    EXPECT_EQ(relay::gateway_url("https://relay.test", "V1/models"), "https://relay.test/v1/V1/models");
    EXPECT_EQ(relay::gateway_url("https://" + legacy_b, "agent-models"),
              "https://" + relay_host + "/v1/agent-models");
}

TEST(ApiUrls, SingleV1Suffix) {
    const TextCase cases[] = {
        {"https://relay.test/", "https://relay.test/v1"},
        {"https://relay.test", "https://relay.test/v1"},
        {"https://relay.test/v1/", "https://relay.test/v1"},
        {"https://relay.test/v1/v1", "https://relay.test/v1"},
        {"https://relay.test/v1/v1/v1/", "https://relay.test/v1"},
        {"https://relay.test/api", "https://relay.test/api/v1"},
        {"https://relay.test/apiv1", "https://relay.test/apiv1/v1"},
        {"https://relay.test/V1", "https://relay.test/V1/v1"},
        {"https://relay.test/api?x=1", "https://relay.test/api/v1?x=1"},
        {" HTTPS://Relay.Test:443/v1 ", "https://relay.test/v1"},
        {"  not a url//  ", "not a url"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::with_single_v1_suffix(c.input), c.expected) << c.input;
}

TEST(ApiUrls, MigratesOnlyHttpsBaseUrlsOnLegacyHosts) {
    const std::string moved = "https://" + relay_host;
    const TextCase cases[] = {
        {"https://" + legacy_a + "/api/v1/", moved + "/api/v1/"},
        {"https://" + legacy_a + "/api/v1", moved + "/api/v1"},
        {"https://" + legacy_a, moved},
        {"https://" + legacy_a + "/", moved + "/"},
        {"  https://" + legacy_b + "/v1?x=1#f  ", moved + "/v1?x=1#f"},
        {"https://" + legacy_a + ":443/x", moved + "/x"},
        {"https://" + legacy_b, moved},
        // Unchanged, surrounding blanks included.
        {"http://" + legacy_a + "/api", "http://" + legacy_a + "/api"},
        {"https://" + legacy_a + ":8443/api", "https://" + legacy_a + ":8443/api"},
        {"https://user@" + legacy_a + "/", "https://user@" + legacy_a + "/"},
        {"  https://other.test/  ", "  https://other.test/  "},
        {" not a url ", " not a url "},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::migrate_legacy_base_url(c.input), c.expected) << c.input;

    std::string upper;
    for (char ch : legacy_a) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(relay::migrate_legacy_base_url("https://" + upper + "/v1"), moved + "/v1");
}

TEST(ApiUrls, LegacyHostNames) {
    std::string upper;
    for (char ch : legacy_b) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(relay::is_legacy_relay_host(legacy_a));
    EXPECT_TRUE(relay::is_legacy_relay_host(upper));
    EXPECT_FALSE(relay::is_legacy_relay_host(" " + legacy_a));
    EXPECT_FALSE(relay::is_legacy_relay_host(relay_host));
    EXPECT_FALSE(relay::is_legacy_relay_host(""));
}

TEST(ApiUrls, TrustedServiceUrls) {
    const std::vector<std::string> trusted = {"  relay.test  ", "other.test"};
    const struct {
        std::vector<std::string> hosts;
        std::string url;
        bool expected;
    } cases[] = {
        {trusted, "https://relay.test/v1", true},
        {trusted, "https://api.relay.test/v1", true},
        {trusted, "https://API.Relay.Test:8443/", true},
        {trusted, "http://a.b.other.test", true},
        {trusted, "https://evilrelay.test/", false},
        {trusted, "https://relay.test.evil/", false},
        {trusted, "not a url", false},
        {trusted, "mailto:x@relay.test", false},
        {{}, "https://relay.test/", false},
        {{"", "  "}, "https://example.com./", false},
        {{"RELAY.TEST"}, "https://relay.test/", false},
        // A decoded NUL must not end the host that is judged.
        {{"relay.test"}, "https://m\xC3\xBCnchen.relay.test%00.attacker.example/v1", false},
        {{"relay.test"}, "https://m\xC3\xBCnchen.relay.test/v1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(relay::is_trusted_service_url(c.hosts, c.url), c.expected) << c.url;
}

TEST(ApiUrls, QueryPairsAreAppendedFormEncoded) {
    EXPECT_EQ(relay::url_with_query("https://relay.test/api/v1/keys", {{"page", "1"}, {"page_size", "100"}}),
              "https://relay.test/api/v1/keys?page=1&page_size=100");
    EXPECT_EQ(relay::url_with_query("https://relay.test/k?a=1", {{"q", "a b&c"}}),
              "https://relay.test/k?a=1&q=a+b%26c");
    EXPECT_FALSE(relay::url_with_query("nope", {{"a", "b"}}).has_value());
}

// ---- Failure mapping ---------------------------------------------------------------------

TEST(ApiErrors, StatusReasonPhrases) {
    EXPECT_EQ(relay::status_with_reason(404), "404 Not Found");
    EXPECT_EQ(relay::status_with_reason(405), "405 Method Not Allowed");
    EXPECT_EQ(relay::status_with_reason(500), "500 Internal Server Error");
    EXPECT_EQ(relay::status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(relay::status_with_reason(599), "599 <unknown status code>");
}

TEST(ApiErrors, HttpStatusMessages) {
    const std::string e_acute_240 = [] {
        std::string s;
        for (int i = 0; i < 240; ++i) s += "\xC3\xA9";
        return s;
    }();
    std::string han_241;
    for (int i = 0; i < 241; ++i) han_241 += "\xE4\xB8\xAD";
    const struct {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {500, R"({"message":"  boom  "})", "boom"},
        {404, R"({"message":"  boom  "})", "HTTP 404 Not Found: boom"},
        {405, "not json", "HTTP 405 Method Not Allowed: request failed with HTTP 405 Method Not Allowed"},
        {404, "", "HTTP 404 Not Found: request failed with HTTP 404 Not Found"},
        {502, R"({"error":"bad upstream"})", "bad upstream"},
        {500, R"({"message":null,"error":"x"})", "request failed with HTTP 500 Internal Server Error"},
        {500, R"({"message":5,"error":"x"})", "request failed with HTTP 500 Internal Server Error"},
        {500, R"({"message":" \u3000 "})", "request failed with HTTP 500 Internal Server Error"},
        {401, R"(["message"])", "request failed with HTTP 401 Unauthorized"},
        {599, "{}", "request failed with HTTP 599 <unknown status code>"},
        {500, R"({"message":")" + std::string(300, 'a') + R"("})", std::string(240, 'a')},
        {500, R"({"message":")" + e_acute_240 + R"("})", e_acute_240},
        {500, R"({"message":")" + han_241 + R"("})", han_241.substr(0, 240 * 3)},
        // A reason code the program knows is said in its own words, whatever the message.
        {401, R"({"code":401,"message":"invalid email or password","reason":"INVALID_CREDENTIALS"})",
         "邮箱或密码错误。"},
        {401, R"({"message":"invalid email or password","reason":"SOMETHING_ELSE"})",
         "invalid email or password"},
        {401, R"({"message":"invalid email or password","reason":7})", "invalid email or password"},
    };
    for (const auto& c : cases) {
        base::CommandError error = relay::http_status_error(c.status, c.body);
        EXPECT_EQ(base::error_code_text(error.code), "network_error");
        EXPECT_EQ(error.message, c.expected) << c.status << " " << c.body;
        EXPECT_TRUE(error.retryable);
    }
}

TEST(ApiErrors, TransportFailures) {
    const struct {
        util::HttpErrorKind kind;
        const char* expected;
    } cases[] = {
        {util::HttpErrorKind::timeout, "request timed out"},
        {util::HttpErrorKind::connect, "could not connect to Morvane"},
        {util::HttpErrorKind::other, "network request failed"},
        {util::HttpErrorKind::aborted, "network request failed"},
        {util::HttpErrorKind::body_too_large, "network request failed"},
        {util::HttpErrorKind::invalid_request, "network request failed"},
    };
    for (const auto& c : cases) {
        base::CommandError error = relay::network_error_from_transport({c.kind, "libcurl said something", 0});
        EXPECT_EQ(base::error_code_text(error.code), "network_error");
        EXPECT_EQ(error.message, c.expected);
        EXPECT_TRUE(error.retryable);
    }
}

// ---- The envelope ------------------------------------------------------------------------

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// "ok:<data>" or "<message>|<retryable>" or "unreadable".
std::string envelope_outcome(const std::string& body, const relay::ApiDataCheck& check = {}) {
    std::optional<relay::ApiEnvelope> envelope =
        check ? relay::parse_api_envelope(body, check) : relay::parse_api_envelope_value(body);
    if (!envelope) return "unreadable";
    base::Result<nlohmann::json> data = relay::unwrap_api_envelope(std::move(*envelope), "keys");
    if (data) return "ok:" + data->dump();
    EXPECT_EQ(base::error_code_text(data.error().code), "network_error");
    return data.error().message + "|" + (data.error().retryable ? "retryable" : "final");
}

TEST(ApiEnvelope, ReadsAndUnwraps) {
    const TextCase cases[] = {
        {R"({"code":0,"message":"ok","data":{"a":1}})", R"(ok:{"a":1})"},
        {R"({"data":[1,2]})", "ok:[1,2]"},
        {R"({"code":0,"data":false})", "ok:false"},
        {R"({"code":0,"data":{},"extra":1,"extra":2})", "ok:{}"},
        {R"({"code":0,"message":null,"reason":null,"data":0})", "ok:0"},
        {R"({"code":0,"data":null})", "response data is missing|final"},
        {R"({"code":0,"message":"ok"})", "response data is missing|final"},
        {R"({"code":7,"message":"","reason":"r"})", "|retryable"},
        {R"({"code":7,"message":"m","data":{"a":1}})", "m|retryable"},
        {R"({"code":-1,"reason":"r"})", "r|retryable"},
        {R"({"code":7,"message":null,"reason":"r"})", "r|retryable"},
        {R"({"code":401,"message":"invalid email or password","reason":"INVALID_CREDENTIALS"})",
         "邮箱或密码错误。|retryable"},
        {R"({"code":7})", "invalid response: keys|retryable"},
        {R"({"code":"0","data":1})", "unreadable"},
        {R"({"code":null,"data":1})", "unreadable"},
        {R"({"code":1.5,"data":1})", "unreadable"},
        {R"({"code":9223372036854775808,"data":1})", "unreadable"},
        {R"({"code":0,"message":3,"data":1})", "unreadable"},
        {R"({"code":0,"reason":{},"data":1})", "unreadable"},
        {R"({"code":0,"code":0,"data":1})", "unreadable"},
        {R"({"code":0,"data":1,"data":2})", "unreadable"},
        {"", "unreadable"},
        {"[0]", "unreadable"},
        {"null", "unreadable"},
        {"<html>", "unreadable"},
        {R"({"code":0,"data":1} x)", "unreadable"},
        // 1000 levels with the envelope's own object, then one more.
        {R"({"code":0,"data":)" + nested(999) + "}", "ok:" + nested(999)},
        {R"({"code":0,"data":)" + nested(1000) + "}", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_outcome(c.input), c.expected) << c.input.substr(0, 40);
}

TEST(ApiEnvelope, TypedDataMustFit) {
    int asked = 0;
    relay::ApiDataCheck is_object = [&](const nlohmann::json& data) {
        ++asked;
        return data.is_object();
    };
    EXPECT_EQ(envelope_outcome(R"({"code":0,"data":{"id":1}})", is_object), R"(ok:{"id":1})");
    EXPECT_EQ(envelope_outcome(R"({"code":0,"data":[1]})", is_object), "unreadable");
    EXPECT_EQ(envelope_outcome(R"({"code":5,"message":"m","data":"x"})", is_object), "unreadable");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(envelope_outcome(R"({"code":0,"data":null})", is_object), "response data is missing|final");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(envelope_outcome(R"({"code":0,"data":{"id":1,"id":2}})", is_object), "unreadable");
}

// ---- Relay calls over loopback -----------------------------------------------------------

class RelayCall : public ::testing::Test {
protected:
    FakeRelay relay;
    std::shared_ptr<util::HttpClient> client = relay::build_relay_http_client();
    std::string api_base = relay.url("/api/v1/");
};

TEST_F(RelayCall, SharedClientSettings) {
    EXPECT_EQ(client->options().user_agent, "drossmere/2.0.0");
    EXPECT_EQ(client->options().total_timeout, std::chrono::seconds(30));
}

TEST_F(RelayCall, GetWithQueryAndBearerToken) {
    relay.on("GET", "/api/v1/keys", FakeAnswer::envelope({{"items", nlohmann::json::array()}}));
    base::Result<nlohmann::json> data =
        relay::relay_get(*client, api_base, "/keys", {{"page", "1"}, {"page_size", "100"}}, "access-1");
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(*data, nlohmann::json({{"items", nlohmann::json::array()}}));

    auto received = relay.requests_to("GET", "/api/v1/keys");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].query, "page=1&page_size=100");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer access-1");
    EXPECT_EQ(received[0].header("User-Agent"), "drossmere/2.0.0");
}

TEST_F(RelayCall, BodiesAndMethods) {
    relay.on_prefix("*", "/api/v1/", FakeAnswer::envelope(true));
    ASSERT_TRUE(relay::relay_post(*client, api_base, "auth/login", {{"b", 2}, {"a", "x"}}));
    ASSERT_TRUE(relay::relay_put(*client, api_base, "keys/7", {{"name", "n"}}, "t"));
    ASSERT_TRUE(relay::relay_delete(*client, api_base, "keys/7", "t"));

    auto received = relay.requests();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/api/v1/auth/login");
    EXPECT_EQ(received[0].body, R"({"a":"x","b":2})");
    EXPECT_EQ(received[0].header("content-type"), "application/json");
    EXPECT_FALSE(received[0].header("authorization").has_value());
    EXPECT_EQ(received[1].method, "PUT");
    EXPECT_EQ(received[1].json(), nlohmann::json({{"name", "n"}}));
    EXPECT_EQ(received[2].method, "DELETE");
    EXPECT_EQ(received[2].path, "/api/v1/keys/7");
    EXPECT_EQ(received[2].body, "");
}

TEST_F(RelayCall, FailuresBecomeNetworkErrors) {
    FakeAnswer bad_utf8 =
        FakeAnswer::text(200, "{\"code\":3,\"message\":\"bad \xFF byte\"}", "application/json");
    // The body breaks off after its first piece.
    auto cut_off = [](int status) {
        FakeAnswer answer = FakeAnswer::text(status, "");
        answer.chunks = std::vector<testing::FakeChunk>{{R"({"message":"partial)", 0ms}};
        answer.cut_stream = true;
        return answer;
    };
    const struct {
        FakeAnswer answer;
        std::string message;
        bool retryable;
    } cases[] = {
        {FakeAnswer::json(500, {{"message", "  down for maintenance "}}), "down for maintenance", true},
        {FakeAnswer::text(404, ""), "HTTP 404 Not Found: request failed with HTTP 404 Not Found", true},
        {FakeAnswer::json(405, {{"error", "no"}}), "HTTP 405 Method Not Allowed: no", true},
        {FakeAnswer::text(302, "").with_header("Location", "/elsewhere"),
         "HTTP 404 Not Found: no scripted answer for GET /elsewhere", true},
        {FakeAnswer::text(200, ""), "network response could not be read", false},
        {FakeAnswer::text(200, "<html></html>", "text/html"), "network response could not be read", false},
        {FakeAnswer::json(200, {{"code", 0}}), "response data is missing", false},
        {FakeAnswer::envelope_error(401, "令牌已过期"), "令牌已过期", true},
        {FakeAnswer::json(200, {{"code", 9}}), "invalid response: /probe", true},
        {bad_utf8, "bad \xEF\xBF\xBD byte", true},
        {FakeAnswer::dropped(), "network request failed", true},
        {cut_off(500), "request failed with HTTP 500 Internal Server Error", true},
        {cut_off(404), "HTTP 404 Not Found: request failed with HTTP 404 Not Found", true},
        {cut_off(200), "network request failed", true},
    };
    for (const auto& c : cases) {
        relay.on("GET", "/api/v1/probe", c.answer);
        base::Result<nlohmann::json> data = relay::relay_get(*client, api_base, "/probe");
        ASSERT_FALSE(data) << c.message;
        EXPECT_EQ(base::error_code_text(data.error().code), "network_error");
        EXPECT_EQ(data.error().message, c.message);
        EXPECT_EQ(data.error().retryable, c.retryable) << c.message;
    }
}

TEST_F(RelayCall, TransportFailures) {
    base::Result<nlohmann::json> refused = relay::relay_get(
        *client, "http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/api/v1", "auth/me");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "could not connect to Morvane");
    EXPECT_TRUE(refused.error().retryable);

    relay.on("GET", "/api/v1/slow", FakeAnswer::envelope(1).after(5s));
    relay::RelayRequest slow;
    slow.path = "slow";
    slow.options.total_timeout = 200ms;
    base::Result<nlohmann::json> timed_out = relay::send_relay_request(*client, api_base, slow);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "request timed out");
    EXPECT_TRUE(timed_out.error().retryable);

    base::Result<nlohmann::json> invalid = relay::relay_get(*client, "", "keys");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(base::error_code_text(invalid.error().code), "invalidInput");
    EXPECT_EQ(invalid.error().message, "invalid API endpoint: /keys");
    EXPECT_EQ(relay.requests_to("GET", "/api/v1/keys").size(), 0u);
}

TEST_F(RelayCall, TypedDataThroughARecordReader) {
    relay.enqueue("GET", "/api/v1/name", FakeAnswer::envelope("corvane"));
    relay.enqueue("GET", "/api/v1/name", FakeAnswer::envelope(42));
    relay::RelayRequest request;
    request.path = "name";

    base::Result<std::string> name =
        relay::send_relay_request_as<std::string>(*client, api_base, request, util::read_string);
    ASSERT_TRUE(name) << name.error().message;
    EXPECT_EQ(*name, "corvane");

    base::Result<std::string> wrong =
        relay::send_relay_request_as<std::string>(*client, api_base, request, util::read_string);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "network response could not be read");
    EXPECT_FALSE(wrong.error().retryable);
}

}  // namespace
}  // namespace varnel::relay
