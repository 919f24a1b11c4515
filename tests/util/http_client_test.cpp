/*
 * Runs the HTTP client against a fake relay that gives prepared answers and records the requests
 * it gets, so a test can check both ends of an exchange. A test registers its answers first, then
 * sends, then looks at the result and often at the relay's records. Whole responses come back from
 * send as a value or an error, while stream passes the head and then the body chunks to callbacks
 * that may end the transfer. Options set on the client hold for its requests, and a request can
 * override them. The last test also changes the process environment, which the client reads for
 * its proxy.
 */
#include "util/http_client.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_relay.hpp"
#include "support/ports.hpp"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeChunk;
using testing::FakeRelay;
using testing::free_loopback_port;

// Takes a plain function pointer, so only lambdas without captures fit. They change the fields
// they name and leave the others at their defaults.
HttpClientOptions client_options(void (*set)(HttpClientOptions&)) {
    HttpClientOptions options;
    set(options);
    return options;
}

HttpRequestOptions total_timeout(std::chrono::milliseconds value) {
    HttpRequestOptions options;
    options.total_timeout = value;
    return options;
}

HttpRequestOptions max_body(std::size_t bytes) {
    HttpRequestOptions options;
    options.max_body_bytes = bytes;
    return options;
}

// The method is left at its default, which the tests count on being GET; those that need another
// one set it afterwards.
HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
}

TEST(HttpClient, SendsTheRequestAndReadsTheResponse) {
    FakeRelay relay;
    // The route is registered by path alone, and the request below still matches it with a query
    // attached.
    relay.on("GET", "/api/v1/auth/me", FakeAnswer::json(200, {{"code", 0}}).with_header("X-Trace", "abc"));
    HttpClient client(client_options([](HttpClientOptions& o) { o.user_agent = "tester/1.0"; }));

    HttpRequest request = get(relay.url("/api/v1/auth/me?a=1&b=x+y"));
    request.headers = {{"Authorization", "Bearer t0k"}, {"X-Empty", ""}};
    HttpResult result = client.send(request);

    ASSERT_TRUE(result.ok()) << result.error().detail;
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(result.value().body, R"({"code":0})");
    // Header names are looked up without regard to case, in both directions: "X-Trace" is found as
    // "x-trace", and the content type by an upper-case name.
    EXPECT_EQ(result.value().header("x-trace"), "abc");
    EXPECT_EQ(result.value().header("CONTENT-TYPE"), "application/json");
    EXPECT_FALSE(result.value().header("x-missing").has_value());

    auto received = relay.requests_to("GET", "/api/v1/auth/me");
    ASSERT_EQ(received.size(), 1u);
    // The query must travel exactly as written in the URL. Only the relay's param decodes it,
    // turning the plus in "x+y" into a space.
    EXPECT_EQ(received[0].query, "a=1&b=x+y");
    EXPECT_EQ(received[0].param("b"), "x y");
    EXPECT_EQ(received[0].header("user-agent"), "tester/1.0");
    EXPECT_EQ(received[0].header("authorization"), "Bearer t0k");
    // An Expect header would ask the server for a go-ahead before the body, so the client must not
    // add one.
    EXPECT_FALSE(received[0].header("expect").has_value());
}

TEST(HttpClient, SendsEachMethodWithItsBody) {
    FakeRelay relay;
    relay.on_prefix("*", "/", FakeAnswer::json(200, nlohmann::json::object()));
    HttpClient client;
    const struct {
        const char* method;
        std::optional<std::string> body;
    } cases[] = {
        {"GET", std::nullopt}, {"POST", R"({"a":1})"},   {"POST", std::nullopt},
        {"PUT", R"({"b":2})"}, {"DELETE", std::nullopt}, {"PATCH", "x"},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so that a count of one proves this request was sent once and not
        // repeated.
        relay.clear_requests();
        HttpRequest request = get(relay.url("/m"));
        request.method = c.method;
        request.body = c.body;
        if (c.body) request.headers.push_back({"Content-Type", "application/json"});
        HttpResult result = client.send(request);
        ASSERT_TRUE(result.ok()) << c.method << ": " << result.error().detail;
        auto received = relay.requests();
        ASSERT_EQ(received.size(), 1u) << c.method;
        EXPECT_EQ(received[0].method, c.method);
        // A request without a body and one with an empty body look alike here: both are recorded
        // as "".
        EXPECT_EQ(received[0].body, c.body.value_or("")) << c.method;
    }
}

TEST(HttpClient, StatusOutsideSuccessIsStillAResponse) {
    FakeRelay relay;
    relay.on("GET", "/x", FakeAnswer::text(503, "busy"));
    HttpClient client;
    HttpResult result = client.send(get(relay.url("/x")));
    // ok() tells that the exchange was completed, not that the server agreed. Callers have to look
    // at the status themselves.
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().status, 503);
    EXPECT_EQ(result.value().body, "busy");
}

// The expected status shows how far each exchange got. It is 0 when no response head arrived, as
// with a refused connection, a timeout or a bad URL, and 200 when the head came and the body then
// failed.
TEST(HttpClient, ReportsTransportFailuresByKind) {
    FakeRelay relay;
    relay.on("GET", "/slow", FakeAnswer::json(200, {}).after(5s));
    relay.on("GET", "/drop", FakeAnswer::dropped());
    // The head and one event are sent before the stream breaks off, so the failure has to keep the
    // status 200 already received.
    FakeAnswer cut = FakeAnswer::event_stream({{"data: 1\n\n"}});
    cut.cut_stream = true;
    relay.on("GET", "/cut", cut);
    relay.on("GET", "/big", FakeAnswer::text(200, std::string(1000, 'x')));
    // This limit covers the rows that set none. The "/slow" row replaces it with 200 ms, far below
    // the five seconds its answer is held back.
    HttpClient client(client_options([](HttpClientOptions& o) { o.total_timeout = 5s; }));

    const struct {
        std::string url;
        HttpRequestOptions options;
        HttpErrorKind kind;
        int status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/", {}, HttpErrorKind::connect, 0},
        {relay.url("/slow"), total_timeout(200ms), HttpErrorKind::timeout, 0},
        {relay.url("/drop"), {}, HttpErrorKind::other, 0},
        {relay.url("/cut"), {}, HttpErrorKind::other, 200},
        {relay.url("/big"), max_body(999), HttpErrorKind::body_too_large, 200},
        {"not a url", {}, HttpErrorKind::invalid_request, 0},
        {"ftp://127.0.0.1/", {}, HttpErrorKind::invalid_request, 0},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(c.url);
        request.options = c.options;
        HttpResult result = client.send(request);
        ASSERT_FALSE(result.ok()) << c.url;
        EXPECT_EQ(result.error().kind, c.kind) << c.url << ": " << result.error().detail;
        EXPECT_EQ(result.error().status, c.status) << c.url;
    }

    // The body limit is inclusive: the same 1000 bytes fail with a limit of 999 and pass with
    // 1000.
    HttpRequest exact = get(relay.url("/big"));
    exact.options.max_body_bytes = 1000;
    EXPECT_TRUE(client.send(exact).ok());
}

TEST(HttpClient, IdleTimeOutEndsAStalledBody) {
    FakeRelay relay;
    // The second event comes 10 s after the first, far beyond the idle limit of 300 ms, so the
    // wait between them ends the transfer.
    relay.on("GET", "/events", FakeAnswer::event_stream({{"data: 1\n\n"}, {"data: 2\n\n", 10s}}));
    HttpClient client(client_options([](HttpClientOptions& o) { o.idle_timeout = 300ms; }));
    std::string received;
    HttpStreamResult result = client.stream(
        get(relay.url("/events")), [](const HttpResponseHead&) { return StreamControl::proceed; },
        [&](std::string_view chunk) {
            received += chunk;
            return StreamControl::proceed;
        });
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind, HttpErrorKind::timeout);
    EXPECT_EQ(result.error->status, 200);
    // Chunks delivered before the failure stay with the caller, so a timed-out stream can still
    // have yielded data.
    EXPECT_EQ(received, "data: 1\n\n");
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
    FakeRelay relay;
    // The Location is relative, so following it means resolving "/new" against the address of the
    // first request.
    relay.on("GET", "/old", FakeAnswer::text(302, "").with_header("Location", "/new"));
    relay.on("GET", "/new", FakeAnswer::text(200, "moved"));
    HttpClient client(client_options([](HttpClientOptions& o) { o.follow_redirects = false; }));

    HttpResult kept = client.send(get(relay.url("/old")));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value().status, 302);
    EXPECT_EQ(kept.value().header("location"), "/new");

    HttpRequest followed = get(relay.url("/old"));
    // The request's own choice wins over the client's, which has redirects switched off.
    followed.options.follow_redirects = true;
    HttpResult result = client.send(followed);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(result.value().body, "moved");
    // The result carries the headers of the last response only; the Location of the 302 must not
    // leak into it.
    EXPECT_FALSE(result.value().header("location").has_value());
}

TEST(HttpClient, StreamsChunksAfterTheHead) {
    FakeRelay relay;
    // The 20 ms gaps let each event arrive as a chunk of its own. Two events joined in one chunk
    // would leave a bar missing from the joined log.
    relay.on("POST", "/v1/responses",
             FakeAnswer::event_stream({{"event: a\n\n"}, {"event: b\n\n", 20ms}, {"event: c\n\n", 20ms}})
                 .with_header("X-Request-Id", "r1"));
    HttpClient client;
    // Both callbacks write to the same list, so its order proves that the head came before the
    // first chunk.
    std::vector<std::string> log;
    HttpRequest request = get(relay.url("/v1/responses"));
    request.method = "POST";
    request.body = "{}";
    HttpStreamResult result = client.stream(
        request,
        [&](const HttpResponseHead& head) {
            log.push_back("head " + std::to_string(head.status) + " " +
                          find_header(head.headers, "x-request-id").value_or("?"));
            return StreamControl::proceed;
        },
        [&](std::string_view chunk) {
            log.emplace_back(chunk);
            return StreamControl::proceed;
        });
    EXPECT_TRUE(result.completed());
    std::string joined;
    for (const auto& entry : log) joined += entry + "|";
    EXPECT_EQ(joined, "head 200 r1|event: a\n\n|event: b\n\n|event: c\n\n|");
}

TEST(HttpClient, CallbacksStopTheTransfer) {
    FakeRelay relay;
    // The long delay keeps the second event from arriving before the stop takes effect, so the
    // chunk count is exactly one.
    relay.on("GET", "/events", FakeAnswer::event_stream({{"data: 1\n\n"}, {"data: 2\n\n", 10s}}));
    relay.on("GET", "/failing", FakeAnswer::text(500, "no"));
    HttpClient client;

    int chunks = 0;
    HttpStreamResult by_chunk = client.stream(
        get(relay.url("/events")), [](const HttpResponseHead&) { return StreamControl::proceed; },
        [&](std::string_view) {
            ++chunks;
            return StreamControl::stop;
        });
    // A stop asked for by a callback is an outcome of its own: stopped is set and no error is
    // reported.
    EXPECT_TRUE(by_chunk.stopped);
    EXPECT_FALSE(by_chunk.error.has_value());
    EXPECT_EQ(chunks, 1);

    bool chunk_seen = false;
    HttpStreamResult by_head = client.stream(
        get(relay.url("/failing")),
        [](const HttpResponseHead& head) {
            // Deciding on the status here lets a caller turn down a response before its body is
            // delivered. The 500 has the body "no", yet the chunk callback must not run.
            return head.status == 200 ? StreamControl::proceed : StreamControl::stop;
        },
        [&](std::string_view) {
            chunk_seen = true;
            return StreamControl::proceed;
        });
    EXPECT_TRUE(by_head.stopped);
    ASSERT_TRUE(by_head.head.has_value());
    EXPECT_EQ(by_head.head->status, 500);
    EXPECT_FALSE(chunk_seen);

    // A throwing callback ends the transfer as a failure, not the program.
    HttpStreamResult thrown = client.stream(
        get(relay.url("/failing")),
        [](const HttpResponseHead&) -> StreamControl { throw std::runtime_error("x"); },
        [](std::string_view) { return StreamControl::proceed; });
    ASSERT_TRUE(thrown.error.has_value());
    EXPECT_EQ(thrown.error->kind, HttpErrorKind::aborted);
}

TEST(HttpClient, ServesManyThreadsAndReusesConnections) {
    FakeRelay relay;
    // Echoing the path gives each request an answer of its own, so a response handed to the wrong
    // thread is noticed.
    relay.on_prefix("GET", "/echo/", [](const testing::ReceivedRequest& request) {
        return FakeAnswer::text(200, request.path);
    });
    HttpClient client;

    std::vector<std::thread> threads;
    // Six threads may count failures at once, so the counter is atomic. They count instead of
    // asserting, and the check is made after the joins.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        // The thread number is copied because the loop goes on changing it. The client, the relay
        // and the counter are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                std::string path = "/echo/" + std::to_string(t) + "-" + std::to_string(i);
                HttpResult result = client.send(get(relay.url(path)));
                if (!result.ok() || result.value().body != path) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Six threads with five requests each make 30, so none was lost or sent twice.
    EXPECT_EQ(relay.request_count(), 30u);

    // A fresh client, so the reused connection cannot be one that the server is about to retire
    // after its quota of requests.
    relay.clear_requests();
    HttpClient fresh;
    ASSERT_TRUE(fresh.send(get(relay.url("/echo/a"))).ok());
    ASSERT_TRUE(fresh.send(get(relay.url("/echo/b"))).ok());
    auto received = relay.requests();
    ASSERT_EQ(received.size(), 2u);
    // The relay sees the client's port as the remote one. The same port for two requests in a row
    // means that the second used the connection of the first.
    EXPECT_EQ(received[0].remote_port, received[1].remote_port);
}

// Restores one environment variable when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string, since the pointer from getenv may no longer be
        // valid once the variable is changed.
        if (const char* old = std::getenv(name)) saved_ = old;
        // A null value means that the variable must be absent, which is not the same as being
        // empty.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // A variable that did not exist before is removed again rather than set to "", so later tests
    // see the same environment.
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the literals used here do.
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(HttpClient, ProxyFromTheEnvironmentUnlessSwitchedOff) {
    FakeRelay relay;
    relay.on("GET", "/p", FakeAnswer::text(200, "direct"));
    // Nothing listens on this port, so a request that goes through the proxy has to fail.
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    ScopedEnv proxy("http_proxy", dead_proxy.c_str());
    // Both spellings are cleared, since an exemption for loopback addresses would let the first
    // request bypass the proxy and succeed.
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

    HttpResult through_proxy = HttpClient(client_options([](HttpClientOptions& o) {
                                   o.proxy = ProxyMode::environment;
                               })).send(get(relay.url("/p")));
    ASSERT_FALSE(through_proxy.ok());
    // The relay itself is up, so a failure to connect shows that the proxy was tried.
    EXPECT_EQ(through_proxy.error().kind, HttpErrorKind::connect);

    // The dead proxy is still set in the environment. The request gets through only because this
    // mode ignores it.
    HttpResult direct = HttpClient(client_options([](HttpClientOptions& o) {
                            o.proxy = ProxyMode::none;
                        })).send(get(relay.url("/p")));
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(direct.value().body, "direct");
}

}  // namespace
}  // namespace varnel::util
