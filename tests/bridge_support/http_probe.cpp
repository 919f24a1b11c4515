#include "bridge_support/http_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::optional<std::string> ProbeAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpProbe::HttpProbe(std::uint16_t port) {
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) drop();
}

HttpProbe::~HttpProbe() {
    drop();
}

void HttpProbe::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HttpProbe::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool HttpProbe::fill(Clock::time_point until) {
    if (fd_ < 0) return false;
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd poll_fd{fd_, POLLIN, 0};
        int ready = ::poll(&poll_fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

std::optional<std::string> HttpProbe::read_line(Clock::time_point until) {
    while (true) {
        std::size_t end = buffer_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 2);
            return line;
        }
        if (!fill(until)) return std::nullopt;
    }
}

std::optional<std::string> HttpProbe::read_exact(std::size_t count, Clock::time_point until) {
    while (buffer_.size() < count) {
        if (!fill(until)) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
}

std::optional<ProbeAnswer> HttpProbe::read_head(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    std::optional<std::string> status_line = read_line(until);
    if (!status_line || status_line->size() < 12) return std::nullopt;
    ProbeAnswer answer;
    answer.status = std::atoi(status_line->c_str() + 9);
    while (true) {
        std::optional<std::string> line = read_line(until);
        if (!line) return std::nullopt;
        if (line->empty()) return answer;
        std::size_t colon = line->find(':');
        if (colon == std::string::npos) continue;
        std::string value = line->substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        answer.headers.emplace_back(line->substr(0, colon), value);
    }
}

std::optional<std::string> HttpProbe::read_chunk(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    std::optional<std::string> size_line = read_line(until);
    if (!size_line) return std::nullopt;
    const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
    if (size == 0) {
        read_line(until);  // the empty line after the last chunk
        return std::string();
    }
    std::optional<std::string> data = read_exact(size, until);
    if (!data || !read_line(until)) return std::nullopt;
    return data;
}

std::optional<ProbeAnswer> HttpProbe::read_answer(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    std::optional<ProbeAnswer> answer = read_head(timeout);
    if (!answer) return std::nullopt;
    if (std::optional<std::string> length = answer->header("content-length")) {
        std::optional<std::string> body = read_exact(std::stoul(*length), until);
        if (!body) return std::nullopt;
        answer->body = std::move(*body);
        return answer;
    }
    if (answer->header("transfer-encoding")) {
        while (true) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            std::optional<std::string> chunk = read_chunk(left);
            if (!chunk) return std::nullopt;
            if (chunk->empty()) return answer;
            answer->body += *chunk;
        }
    }
    return answer;
}

bool HttpProbe::closed_by_peer(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    while (fd_ >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd poll_fd{fd_, POLLIN, 0};
        if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[4096];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return true;
    }
    return true;
}

std::string http_request(std::string_view method, std::string_view path, std::uint16_t port,
                         const ProbeHeaders& headers, std::optional<std::string> body) {
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [name, value] : headers) has_host = has_host || iequals(name, "host");
    if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    request += "\r\n";
    if (body) request += *body;
    return request;
}

std::optional<ProbeAnswer> http_exchange(std::uint16_t port, std::string_view method, std::string_view path,
                                         const ProbeHeaders& headers, std::optional<std::string> body,
                                         std::chrono::milliseconds timeout) {
    HttpProbe probe(port);
    if (!probe.send(http_request(method, path, port, headers, std::move(body)))) return std::nullopt;
    return probe.read_answer(timeout);
}

PortBlocker::PortBlocker(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortBlocker::~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace varnel::testing
