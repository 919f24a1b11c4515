// The head deadline of a kept-alive connection: each wait for a head has its own deadline, counted
// from the end of the previous answer, and an earlier deadline that passed meanwhile closes nothing.

#include "util/loopback_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "support/held_connections.hpp"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto head_timeout = 400ms;

class Client {
public:
    explicit Client(std::uint16_t port) : fd_(testing::connect_loopback(port)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends one GET and reads its whole answer (the handler answers "ok" with a length).
    std::string get() {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return {};
        std::string answer;
        while (answer.find("\r\n\r\nok") == std::string::npos) {
            if (!wait_readable(2s)) return answer;
            char buffer[1024];
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got <= 0) return answer;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

    // True when the server closed the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        if (!wait_readable(limit)) return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

private:
    bool wait_readable(std::chrono::milliseconds limit) {
        pollfd watch{fd_, POLLIN, 0};
        return ::poll(&watch, 1, static_cast<int>(limit.count())) == 1;
    }

    int fd_ = -1;
};

TEST(LoopbackServerDeadline, EachWaitForAHeadHasItsOwnDeadline) {
    LoopbackSettings settings;
    settings.head_timeout = head_timeout;
    LoopbackServer server(settings,
                          [](LoopbackExchange& exchange) { exchange.answer(200, {}, "text/plain", "ok"); });
    ASSERT_TRUE(server.bind(0));
    server.start();

    Client client(server.port());
    ASSERT_TRUE(client.connected());
    const Clock::time_point connected = Clock::now();
    std::this_thread::sleep_for(head_timeout * 5 / 8);
    EXPECT_NE(client.get().find("200 OK"), std::string::npos);

    // The first wait's deadline passes while the connection waits for its second head.
    const auto past_first_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        connected + head_timeout * 5 / 4 - Clock::now());
    EXPECT_FALSE(client.closed_within(std::max(past_first_deadline, 0ms)));
    // Its own deadline closes it.
    EXPECT_TRUE(client.closed_within(head_timeout * 5));
    server.stop();
}

}  // namespace
}  // namespace varnel::util
