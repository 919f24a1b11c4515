#pragma once

// What every request of one loopback server shares.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "local_bridge/state.hpp"
#include "local_bridge/upstream_client.hpp"
#include "util/worker_threads.hpp"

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
    // Once after the last permit in use came back (the end of a burst of requests): how many
    // permits were taken until then. None otherwise.
    std::optional<std::uint64_t> take_idle_notice();
    // No permit is in use, and none was taken since the notice that gave `takes`.
    bool idle_since(std::uint64_t takes) const;

private:
    friend class Permit;
    void give_back();
    mutable std::mutex mutex_;
    const int count_;
    int free_;
    std::uint64_t takes_ = 0;
    bool idle_notice_ = false;
};

// Gives the memory a burst's streams held back to the system once the server has stayed idle for
// a moment, on a thread of its own. A request right behind the last one then finds its buffers
// still mapped (giving them back and faulting them in again cost more than converting the
// stream), and the release never delays an answer or the connection's next request.
class IdleMemoryRelease {
public:
    explicit IdleMemoryRelease(std::chrono::milliseconds delay);
    ~IdleMemoryRelease();
    IdleMemoryRelease(const IdleMemoryRelease&) = delete;
    IdleMemoryRelease& operator=(const IdleMemoryRelease&) = delete;

    // Called when a request took a permit: what the burst frees stays with the process until the
    // release (or the stop).
    void keep_until_release();
    // Called after a request: when it ended a burst, the release is due `delay` later, unless
    // another request takes a permit first.
    void after_request(const std::shared_ptr<PermitPool>& permits);
    // Waits for a release in progress; none starts afterwards, and what a burst still kept is
    // given back now.
    void stop();
    // How many releases ran (for tests).
    std::uint64_t releases() const;

private:
    void run(std::shared_ptr<PermitPool> permits);

    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    bool pending_ = false;
    bool kept_ = false;
    bool stopped_ = false;
    std::chrono::steady_clock::time_point due_;
    std::uint64_t takes_ = 0;
    std::uint64_t releases_ = 0;
    util::WorkerThreads thread_{1};
};

struct BridgeServerState {
    BridgeState* bridge = nullptr;  // its route table is the one the requests read
    std::shared_ptr<UpstreamClient> client;
    std::uint16_t port = 0;
    std::shared_ptr<PermitPool> permits;
    std::shared_ptr<IdleMemoryRelease> memory_release;
    BridgeSettings settings;
};

}  // namespace varnel::bridge
