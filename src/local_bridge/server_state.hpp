#pragma once

// What every request of one loopback server shares.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "local_bridge/state.hpp"
#include "local_bridge/upstream_client.hpp"

namespace varnel::bridge {

inline constexpr int bridge_permit_count = 4;

class PermitPool;

// One of the server's permits, given back when it is destroyed.
class Permit {
public:
    Permit(Permit&& other) noexcept : pool_(std::move(other.pool_)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit();

private:
    friend class PermitPool;
    explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
    std::shared_ptr<PermitPool> pool_;
};

class PermitPool : public std::enable_shared_from_this<PermitPool> {
public:
    explicit PermitPool(int count) : free_(count) {}
    // A permit when one is free; never waits.
    std::optional<Permit> try_take();
    int available() const;

private:
    friend class Permit;
    void give_back();
    mutable std::mutex mutex_;
    int free_;
};

// The threads that run the stream pumps of one server. Threads are kept and reused, so a new
// stream starts without creating one; they end when the server ends.
class PumpRunner {
public:
    ~PumpRunner() { join_all(); }
    void spawn(std::function<void()> work);
    // Runs what is queued, then ends every thread and waits for it.
    void join_all();

private:
    void work_loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

struct BridgeServerState {
    BridgeState* bridge = nullptr;  // its route table is the one the requests read
    std::shared_ptr<UpstreamClient> client;
    std::uint16_t port = 0;
    std::shared_ptr<PermitPool> permits;
    BridgeSettings settings;
    std::shared_ptr<PumpRunner> pumps;
};

}  // namespace varnel::bridge
