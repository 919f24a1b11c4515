#pragma once

// A plain HTTP/1.1 client over one loopback TCP connection, byte for byte under the test's
// control: any header (Host included), bodies sent in pieces or left unfinished, answers read
// piece by piece, the connection dropped at any moment.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/ports.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;

using ProbeHeaders = std::vector<std::pair<std::string, std::string>>;

struct ProbeAnswer {
    int status = 0;
    ProbeHeaders headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

class HttpProbe {
public:
    explicit HttpProbe(std::uint16_t port);
    ~HttpProbe();
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Closes the connection at once.
    void drop();

    // The status line and headers of the next answer.
    std::optional<ProbeAnswer> read_head(std::chrono::milliseconds timeout = 5s);
    // The next piece of a chunked body: its bytes, "" at the end of the body, none on time-out or a
    // closed connection.
    std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 5s);
    // A whole answer (Content-Length or chunked body).
    std::optional<ProbeAnswer> read_answer(std::chrono::milliseconds timeout = 5s);
    // True when the server closes the connection within the time.
    bool closed_by_peer(std::chrono::milliseconds timeout = 5s);

private:
    bool fill(std::chrono::steady_clock::time_point until);
    std::optional<std::string> read_line(std::chrono::steady_clock::time_point until);
    std::optional<std::string> read_exact(std::size_t count, std::chrono::steady_clock::time_point until);

    int fd_ = -1;
    std::string buffer_;
};

// "METHOD path HTTP/1.1", "Host: 127.0.0.1:<port>" unless `headers` names a host, the headers,
// a Content-Length for a body, and the body.
std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
                         const ProbeHeaders& headers = {}, std::optional<std::string> body = std::nullopt);

// One request on a new connection and its whole answer.
std::optional<ProbeAnswer> http_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                         const ProbeHeaders& headers = {},
                                         std::optional<std::string> body = std::nullopt,
                                         std::chrono::milliseconds timeout = 5s);

// Listens on 127.0.0.1 and `port` for its lifetime, taking the port from anyone else.
class PortBlocker {
public:
    explicit PortBlocker(std::uint16_t port);
    ~PortBlocker();
    bool holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace varnel::testing
