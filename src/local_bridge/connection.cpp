#include "local_bridge/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnel::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t max_head_bytes = 65'536;
constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::chrono::milliseconds linger_time{1000};

// The handler runs on the connection's own thread; this is how it finds its connection.
thread_local ConnectionStream* current = nullptr;

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    ip = text;
}

// Only the blanks after the colon go; trailing ones stay part of the value ("Bearer " with nothing
// after it is a presented, empty token).
std::string_view trim_leading_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

bool is_accept_encoding(std::string_view name) {
    constexpr std::string_view wanted = "accept-encoding";
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

}  // namespace

// ---- stream -----------------------------------------------------------------------------------

ConnectionStream::ConnectionStream(int fd, int stop_fd, const ConnectionSettings& settings)
    : fd_(fd), stop_fd_(stop_fd), settings_(settings) {}

bool ConnectionStream::wait(short events, std::chrono::milliseconds timeout,
                            std::optional<Clock::time_point> deadline) const {
    Clock::time_point until = Clock::now() + timeout;
    if (deadline) until = std::min(until, *deadline);
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
        if (ready > 0) return true;
    }
}

bool ConnectionStream::is_readable() const {
    return begin_ < end_ || wait(POLLIN, settings_.read_timeout, deadline_);
}

bool ConnectionStream::is_writable() const {
    return wait(POLLOUT, settings_.write_timeout, std::nullopt);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (begin_ == end_) {
        // Bytes already there are taken at once; only an empty socket is waited for.
        ssize_t got = 0;
        while (true) {
            got = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
            if (got >= 0) break;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            if (!wait(POLLIN, settings_.read_timeout, deadline_)) return -1;
        }
        if (got == 0) return 0;
        begin_ = 0;
        end_ = static_cast<std::size_t>(got);
    }
    std::size_t count = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, count);
    begin_ += count;
    if (capturing_) {
        head_.append(ptr, count);
        if (head_.find(head_end) != std::string::npos || head_.size() > max_head_bytes) capturing_ = false;
    }
    return static_cast<ssize_t>(count);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    while (true) {
        ssize_t sent = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait(POLLOUT, settings_.write_timeout, std::nullopt)) return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        address_text(address, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        address_text(address, ip, port);
}

bool ConnectionStream::wait_for_request() const {
    return begin_ < end_ || wait(POLLIN, settings_.keep_alive_timeout, std::nullopt);
}

void ConnectionStream::begin_request() {
    head_.clear();
    request_headers_.clear();
    capturing_ = true;
    deadline_.reset();
    close_after_answer = false;
}

void ConnectionStream::parse_request_headers() {
    capturing_ = false;
    request_headers_.clear();
    std::string_view head(head_);
    std::size_t end = head.find(head_end);
    if (end != std::string_view::npos) head = head.substr(0, end + 2);
    // The first line is the request line; each further one "Name: value" (lines without a colon
    // are skipped, as the library does).
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
        line_start += 2;
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) break;
        std::string_view line = head.substr(line_start, line_end - line_start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            request_headers_.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(trim_leading_blanks(line.substr(colon + 1))));
        }
        line_start = line_end;
    }
}

void ConnectionStream::finish() {
    ::shutdown(fd_, SHUT_WR);
    // Read what the client still sends until it closes, so the close does not reset the
    // connection under an answer it has not read yet.
    Clock::time_point until = Clock::now() + linger_time;
    char sink[4096];
    while (wait(POLLIN, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), std::nullopt)) {
        if (begin_ < end_) {
            begin_ = end_;
            continue;
        }
        ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
        if (got <= 0 && !(got < 0 && errno == EINTR)) break;
    }
}

// ---- server -----------------------------------------------------------------------------------

BridgeHttpServer::BridgeHttpServer(ConnectionSettings settings) : settings_(settings) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BridgeHttpServer::~BridgeHttpServer() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void BridgeHttpServer::signal_stop() {
    std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
}

ConnectionStream* BridgeHttpServer::current_connection() {
    return current;
}

bool BridgeHttpServer::process_and_close_socket(socket_t sock) {
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    ConnectionStream stream(sock, stop_fd_, settings_);
    current = &stream;
    std::size_t remaining = settings_.keep_alive_max_requests;
    while (remaining > 0 && is_running() && stream.wait_for_request()) {
        stream.begin_request();
        bool closed_by_request = false;
        bool written =
            process_request(stream, remaining == 1, closed_by_request, [&stream](httplib::Request& request) {
                stream.parse_request_headers();
                request.headers.clear();
                for (const auto& [name, value] : stream.request_headers()) {
                    if (!is_accept_encoding(name)) request.headers.emplace(name, value);
                }
                // The answers are never compressed (a compressed event stream would hold events back)
                // and never cut into ranges.
                request.ranges.clear();
            });
        if (!written || closed_by_request || stream.close_after_answer) break;
        --remaining;
    }
    current = nullptr;
    stream.finish();
    ::close(sock);
    return true;
}

}  // namespace varnel::bridge
