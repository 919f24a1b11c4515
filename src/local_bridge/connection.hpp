#pragma once

// The loopback server's connections. The HTTP library parses requests and writes answers; the
// connection loop around it is our own so that the bridge sees each request's header bytes as they
// came (the library would percent-decode them), reads bodies against a deadline rather than a
// per-read time-out, watches the client while a stream waits for data, closes a connection whose
// body was left unread instead of parsing it as the next request, and ends at once on stop.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <httplib.h>

#include "local_bridge/upstream_client.hpp"

namespace varnel::bridge {

struct ConnectionSettings {
    std::chrono::milliseconds read_timeout{30'000};  // longest wait for request bytes
    std::chrono::milliseconds write_timeout{30'000};
    std::chrono::milliseconds keep_alive_timeout{5'000};
    std::size_t keep_alive_max_requests = 100;
};

class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int stop_fd, const ConnectionSettings& settings);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    int stop_fd() const { return stop_fd_; }

    // Waits for the next request; false on time-out, stop or a closed connection.
    bool wait_for_request() const;
    // The bytes of the request line and headers are recorded from here on.
    void begin_request();
    // The current request's headers as received.
    const HeaderList& request_headers() const { return request_headers_; }
    void parse_request_headers();

    // Reads give up at `deadline` as well as after the read time-out.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }

    // The answer is the last on this connection.
    bool close_after_answer = false;

    // Sends the end of the answers and lets the client close first, for a short while.
    void finish();

private:
    bool wait(short events, std::chrono::milliseconds timeout,
              std::optional<std::chrono::steady_clock::time_point> deadline) const;

    int fd_;
    int stop_fd_;
    ConnectionSettings settings_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    char buffer_[16'384];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool capturing_ = false;
    std::string head_;
    HeaderList request_headers_;
};

class BridgeHttpServer final : public httplib::Server {
public:
    explicit BridgeHttpServer(ConnectionSettings settings);
    ~BridgeHttpServer() override;

    // Ends every wait of every connection (before stop()).
    void signal_stop();

    // The connection whose request this thread is handling, or null.
    static ConnectionStream* current_connection();

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionSettings settings_;
    int stop_fd_ = -1;
};

}  // namespace varnel::bridge
