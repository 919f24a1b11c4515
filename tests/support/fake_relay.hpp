#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace varnel::testing {

using namespace std::chrono_literals;

// One piece of a streamed body, written after its delay.
struct FakeChunk {
    std::string data;
    std::chrono::milliseconds delay{0};
};

// A scripted answer of the fake relay.
struct FakeAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before anything is answered
    bool drop_connection = false;        // close the connection without answering
    // Streamed (chunked) body in place of `body`, each chunk after its delay.
    std::optional<std::vector<FakeChunk>> chunks;
    bool cut_stream = false;  // after the chunks, close the connection instead of ending the body

    // Status and a JSON body.
    static FakeAnswer json(int status, const nlohmann::json& body);
    // 200 with the relay's envelope {"code":0,"message":"ok","data":...}.
    static FakeAnswer envelope(const nlohmann::json& data);
    // 200 with an envelope that reports a failure code.
    static FakeAnswer envelope_error(std::int64_t code, const std::string& message);
    static FakeAnswer text(int status, std::string body, std::string content_type = "text/plain");
    // 200 "text/event-stream" streamed from the chunks.
    static FakeAnswer event_stream(std::vector<FakeChunk> chunks);
    static FakeAnswer dropped();

    FakeAnswer& with_header(std::string name, std::string value);
    FakeAnswer& after(std::chrono::milliseconds wait);
};

// A request as the fake relay received it.
struct ReceivedRequest {
    std::string method;
    std::string path;   // as sent, still percent-encoded, without the query
    std::string query;  // as sent, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::multimap<std::string, std::string> params;  // the query decoded
    std::string body;
    int remote_port = 0;  // the client's side of the connection; equal ports mean a reused connection

    // First value, name compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> param(const std::string& name) const;
    // The body parsed as JSON (null when it is not JSON).
    nlohmann::json json() const;
};

using FakeHandler = std::function<FakeAnswer(const ReceivedRequest&)>;

// The certificate and key a fake relay serves TLS with (PEM text, see test_certificates.hpp).
struct FakeRelayTls {
    std::string certificate_pem;
    std::string private_key_pem;
};

// Where and how a fake relay listens.
struct FakeRelayOptions {
    std::string address = "127.0.0.1";  // an IPv4 loopback address
    int port = 0;                       // 0: an ephemeral port
    std::optional<FakeRelayTls> tls;    // served over TLS with this certificate
};

// A loopback HTTP server (on 127.0.0.1 and an ephemeral port unless told otherwise) that plays
// the relay from scripted answers. It runs from construction to destruction and may be scripted
// and inspected from any thread while it serves.
//
// Choosing an answer for a request, first match wins:
//   1. the queue of method + exact path (each queued answer is used once, in order);
//   2. the fixed answer or handler of method + exact path;
//   3. the fixed answer or handler of method + the longest matching path prefix;
//   4. 404 {"message":"no scripted answer for <METHOD> <path>"}.
// The method "*" matches every method.
class FakeRelay {
public:
    FakeRelay();
    // Throws std::runtime_error when it cannot listen there (a port taken or not permitted).
    explicit FakeRelay(const FakeRelayOptions& options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // "http://<address>:<port>" ("https://" with TLS)
    std::string base_url() const;
    // base_url() followed by the path ("/api/v1" gives "http://127.0.0.1:<port>/api/v1").
    std::string url(std::string_view path) const;

    void on(const std::string& method, const std::string& path, FakeAnswer answer);
    void on(const std::string& method, const std::string& path, FakeHandler handler);
    void on_prefix(const std::string& method, const std::string& prefix, FakeAnswer answer);
    void on_prefix(const std::string& method, const std::string& prefix, FakeHandler handler);
    void enqueue(const std::string& method, const std::string& path, FakeAnswer answer);

    // Every request received so far, in the order of arrival.
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t request_count() const;
    // Waits until at least `count` requests arrived; false when the time ran out.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

    // Forgets the scripts, or the recorded requests.
    void clear_scripts();
    void clear_requests();

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        FakeHandler handler;
    };

    FakeAnswer choose_answer(const ReceivedRequest& request);
    // Waits the delay unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds delay) const;
    void serve(const FakeAnswer& answer, int remote_port, httplib::Response& response);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string address_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<Route> routes_;
    std::map<std::pair<std::string, std::string>, std::deque<FakeAnswer>> queues_;
    std::vector<ReceivedRequest> received_;
};

}  // namespace varnel::testing
