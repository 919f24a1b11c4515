#pragma once

// Connections that hold a loopback server's attention without finishing a request: idle ones
// that send nothing, and slow ones that send a request head one byte a second. What any local
// program, or a client that leaks connections, can do to a server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace varnel::testing {

// A blocking connection to 127.0.0.1:`port` (not inherited by programs started later); -1 when
// none could be made.
int connect_loopback(std::uint16_t port);

// Raises the soft limit of open descriptors to the hard one; returns the limit now in force.
std::size_t raise_descriptor_limit();

class HeldConnections {
public:
    HeldConnections(std::uint16_t port, std::size_t idle, std::size_t slow);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    std::size_t idle_open() const { return idle_.size(); }
    std::size_t slow_open() const { return slow_.size(); }

    // How many of the slow (or idle) connections the server has closed, waiting at most `timeout`
    // for all of them.
    std::size_t slow_closed_by_server(std::chrono::milliseconds timeout);
    std::size_t idle_closed_by_server(std::chrono::milliseconds timeout);

private:
    static std::size_t closed_by_server(const std::vector<int>& fds, std::chrono::milliseconds timeout);

    std::vector<int> idle_;
    std::vector<int> slow_;
    std::atomic<bool> stop_{false};
    std::thread dripper_;
};

}  // namespace varnel::testing
