// The fake relay over TLS, reached the way the program reaches it in the browser tests: by the
// relay's host name resolved to loopback, trusting only the authority made for the run.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/test_certificates.hpp"

namespace varnel::testing {
namespace {

constexpr const char* kHost = "relay.test.example";

struct Fetched {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET of "https://<host>:<port>/ping", the host resolved to 127.0.0.1, `authority` the only one
// trusted.
Fetched fetch(const std::string& host, int port, const std::string& authority) {
    Fetched fetched;
    CURL* curl = curl_easy_init();
    const std::string url = "https://" + host + ":" + std::to_string(port) + "/ping";
    const std::string resolve_entry = host + ":" + std::to_string(port) + ":127.0.0.1";
    curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
    curl_blob blob{const_cast<char*>(authority.data()), authority.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
    fetched.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return fetched;
}

TEST(FakeRelayTls, AnswersUnderTheCertifiedNamesForClientsThatTrustTheAuthority) {
    const TestCertificates made = make_test_certificates({kHost}, {"127.0.0.1"});
    FakeRelay relay(
        FakeRelayOptions{"127.0.0.1", 0, FakeRelayTls{made.certificate_pem, made.private_key_pem}});
    relay.on("GET", "/ping", FakeAnswer::json(200, {{"pong", true}}));
    EXPECT_EQ(relay.base_url().rfind("https://127.0.0.1:", 0), 0u);

    const Fetched trusted = fetch(kHost, relay.port(), made.authority_pem);
    ASSERT_EQ(trusted.result, CURLE_OK) << curl_easy_strerror(trusted.result);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.body, R"({"pong":true})");

    const Fetched by_address = fetch("127.0.0.1", relay.port(), made.authority_pem);
    EXPECT_EQ(by_address.result, CURLE_OK) << curl_easy_strerror(by_address.result);

    // Another run's authority, and a name the certificate does not hold, are both refused.
    const TestCertificates other = make_test_certificates({kHost}, {});
    EXPECT_EQ(fetch(kHost, relay.port(), other.authority_pem).result, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(fetch("other.test.example", relay.port(), made.authority_pem).result,
              CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(relay.requests_to("GET", "/ping").size(), 2u);
}

}  // namespace
}  // namespace varnel::testing
