#pragma once

// What every request of one loopback server shares.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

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
    explicit PermitPool(int count) : count_(count), free_(count) {}
    // A permit when one is free; never waits.
    std::optional<Permit> try_take();
    int available() const;
    // True once after the last permit in use came back: the end of a burst of requests.
    bool take_idle_notice();

private:
    friend class Permit;
    void give_back();
    mutable std::mutex mutex_;
    const int count_;
    int free_;
    bool idle_notice_ = false;
};

struct BridgeServerState {
    BridgeState* bridge = nullptr;  // its route table is the one the requests read
    std::shared_ptr<UpstreamClient> client;
    std::uint16_t port = 0;
    std::shared_ptr<PermitPool> permits;
    BridgeSettings settings;
};

}  // namespace varnel::bridge
