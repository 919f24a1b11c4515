#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.hpp"

namespace varnel::util {

class CurlHandlePool;

// Outgoing HTTP(S) over libcurl. One HttpClient is shared by any number of threads at once:
// idle connections are kept in a pool of transfer handles and reused by later requests;
// DNS answers and TLS sessions are shared between them.

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

enum class HttpErrorKind {
    timeout,          // connect, total or idle time-out
    connect,          // the connection could not be established (DNS, refused, TLS handshake)
    aborted,          // a callback asked to stop
    body_too_large,   // more than max_body_bytes
    invalid_request,  // the URL or an option was refused before anything was sent
    other,            // any other failure while sending or receiving
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    std::string detail;  // libcurl's own description; for diagnostics, never for the user
    int status = 0;      // the status when the failure came after the status line, else 0
};

enum class ProxyMode {
    environment,  // http_proxy, https_proxy, all_proxy, no_proxy as libcurl reads them
    none,         // always connect directly
};

// A zero duration means no limit.
struct HttpClientOptions {
    std::string user_agent;  // empty: no User-Agent header of our own
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};  // from the start of the request to the end of the body
    std::chrono::milliseconds idle_timeout{0};   // longest wait for the next bytes, in either direction
    bool follow_redirects = true;                // up to 10
    ProxyMode proxy = ProxyMode::environment;
};

// Per-request settings; an empty member takes the client's value.
struct HttpRequestOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::optional<bool> follow_redirects;
    std::size_t max_body_bytes = 0;  // send(): a longer body fails with body_too_large; 0 = no limit
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;              // sent in order, after the client's User-Agent
    std::optional<std::string> body;  // sent as is; set a Content-Type header yourself
    HttpRequestOptions options;
};

struct HttpResponseHead {
    int status = 0;
    HttpHeaders headers;  // of the final response, names as received
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// A response or the transport failure that prevented it. A status outside 2xx is a response.
using HttpResult = base::Result<HttpResponse, HttpError>;

enum class StreamControl { proceed, stop };

// Streaming callbacks run on the thread that called stream(). The head callback runs once, when
// the final status line and headers have arrived; the chunk callback for every piece of the body
// as it arrives. Returning stop ends the transfer at once (the connection is then not reused).
using HeadCallback = std::function<StreamControl(const HttpResponseHead& head)>;
using ChunkCallback = std::function<StreamControl(std::string_view chunk)>;

struct HttpStreamResult {
    std::optional<HttpResponseHead> head;  // present once the head arrived
    std::optional<HttpError> error;        // a transport failure; absent when stopped by a callback
    bool stopped = false;                  // a callback returned stop

    bool completed() const { return head.has_value() && !error && !stopped; }
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const { return options_; }

    // Sends the request and reads the whole body. Blocks the calling thread.
    HttpResult send(const HttpRequest& request) const;

    // Sends the request and hands the body over as it arrives. Blocks the calling thread until
    // the body ended, a callback stopped it, or the transfer failed.
    HttpStreamResult stream(const HttpRequest& request, const HeadCallback& on_head,
                            const ChunkCallback& on_chunk) const;

private:
    HttpClientOptions options_;
    std::unique_ptr<CurlHandlePool> pool_;
};

}  // namespace varnel::util
