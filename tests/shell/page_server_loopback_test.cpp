// The page server under connections that never finish a request: idle ones and ones that send
// their head a byte a second. A server that gave each connection a thread would stop answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "shell/page_server.hpp"
#include "support/held_connections.hpp"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* page_token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::size_t idle_connections = 1000;
constexpr std::size_t slow_connections = 200;
constexpr std::size_t descriptors_needed = 2 * (idle_connections + slow_connections) + 200;

std::unique_ptr<PageServer> start_page_server() {
    PageServerConfig config;
    config.files = {{"/index.html", "<!doctype html><title>t</title>"}};
    config.token = page_token;
    config.events = std::make_shared<EventHub>();
    config.invoke = [](app::CommandArgs args, app::Responder responder) {
        responder(app::Reply::resolve(nlohmann::ordered_json(args.command())));
    };
    auto server = std::make_unique<PageServer>(std::move(config));
    if (!server->start()) return nullptr;
    return server;
}

// The status of the answer to raw request bytes on a new connection; 0 when none came.
int raw_status(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char line[64] = {0};
        if (::recv(fd, line, sizeof line - 1, 0) > 12) status = std::atoi(line + 9);
    }
    ::close(fd);
    return status;
}

// Seven invocations on fresh connections: every one answered, half of them within 100 ms (a
// blocked server answers none).
void expect_prompt_answers(std::uint16_t port) {
    std::vector<Clock::duration> waits;
    for (int i = 0; i < 7; ++i) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2s);
        client.set_read_timeout(2s);
        const auto start = Clock::now();
        auto reply =
            client.Post("/ipc/invoke/app_version", {{token_header, page_token}}, "{}", "application/json");
        ASSERT_TRUE(reply) << "probe " << i << " was not answered";
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, R"("app_version")");
        waits.push_back(Clock::now() - start);
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[waits.size() / 2], 100ms);
}

TEST(PageServerLoad, AnswersWhileIdleAndSlowConnectionsAreHeld) {
    if (testing::raise_descriptor_limit() < descriptors_needed)
        GTEST_SKIP() << "too few file descriptors allowed";
    auto server = start_page_server();
    ASSERT_TRUE(server);
    testing::HeldConnections held(server->port(), idle_connections, slow_connections);
    ASSERT_EQ(held.idle_open(), idle_connections);
    ASSERT_EQ(held.slow_open(), slow_connections);
    std::this_thread::sleep_for(200ms);  // every one accepted and waiting for its head

    expect_prompt_answers(server->port());

    EXPECT_EQ(held.slow_closed_by_server(10s), slow_connections);
    EXPECT_EQ(held.idle_closed_by_server(5s), idle_connections);
    server->stop();
}

TEST(PageServerLoad, TwoHostHeadersAreABadRequest) {
    auto server = start_page_server();
    ASSERT_TRUE(server);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    EXPECT_EQ(raw_status(server->port(), "GET / HTTP/1.1\r\n" + host + "\r\n"), 200);
    EXPECT_EQ(raw_status(server->port(), "GET / HTTP/1.1\r\n" + host + host + "\r\n"), 400);
    EXPECT_EQ(raw_status(server->port(), "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n"), 400);
    server->stop();
}

}  // namespace
}  // namespace varnel::shell
