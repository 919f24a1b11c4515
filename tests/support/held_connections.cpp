/*
 * Opens two groups of loopback connections, keeps one silent, feeds the other a request head from
 * a background thread, and counts how many the server hangs up on. Both descriptor lists are
 * filled before the thread starts and stay unchanged until it is joined, so they are read without
 * a lock. Only the atomic stop flag is written while it runs.
 */
#include "support/held_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace varnel::testing {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// A peer has closed when the socket reads its end (or fails); bytes it sent are read past.
bool peer_closed(int fd) {
    char buffer[512];
    while (true) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) continue;
        // Zero is an orderly close. EAGAIN means still open with nothing to read; other errors,
        // such as a reset, count as closed.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

}  // namespace

std::size_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

// A failed connect ends its loop early, so a group can be smaller than asked.
HeldConnections::HeldConnections(std::uint16_t port, std::size_t idle, std::size_t slow) {
    for (std::size_t i = 0; i < idle; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) break;
        idle_.push_back(fd);
    }
    for (std::size_t i = 0; i < slow; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) break;
        slow_.push_back(fd);
    }
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Padding: " + std::string(64, 'x') + "\r\n\r\n";
    dripper_ = std::thread([this, head] {
        for (std::size_t sent = 0; sent < head.size() && !stop_; ++sent) {
            // Without MSG_NOSIGNAL, sending to a connection the server closed could raise SIGPIPE
            // and end the test process.
            for (int fd : slow_) ::send(fd, head.data() + sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            // 20 sleeps of 50 ms space the bytes a second apart, yet a stop is noticed after about
            // one sleep.
            for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

HeldConnections::~HeldConnections() {
    stop_ = true;
    // Joined before the closes, or the thread could send on a descriptor number already reused
    // elsewhere.
    if (dripper_.joinable()) dripper_.join();
    for (int fd : idle_) ::close(fd);
    for (int fd : slow_) ::close(fd);
}

std::size_t HeldConnections::closed_by_server(const std::vector<int>& fds,
                                              std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<bool> closed(fds.size(), false);
    std::size_t count = 0;
    while (true) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i] && peer_closed(fds[i])) {
                closed[i] = true;
                ++count;
            }
        }
        // Tested after a full pass, so a zero timeout still checks each connection once and an
        // empty list returns 0 at once.
        if (count == fds.size() || std::chrono::steady_clock::now() >= until) return count;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::size_t HeldConnections::slow_closed_by_server(std::chrono::milliseconds timeout) {
    return closed_by_server(slow_, timeout);
}

std::size_t HeldConnections::idle_closed_by_server(std::chrono::milliseconds timeout) {
    return closed_by_server(idle_, timeout);
}

}  // namespace varnel::testing
