#include "local_bridge/server_state.hpp"

#include <thread>
#include <utility>

#include "util/allocator.hpp"

namespace varnel::bridge {

Permit::~Permit() {
    if (pool_) pool_->give_back();
}

std::optional<Permit> PermitPool::try_take() {
    std::lock_guard guard(mutex_);
    if (free_ == 0) return std::nullopt;
    --free_;
    ++takes_;
    return Permit(shared_from_this());
}

int PermitPool::available() const {
    std::lock_guard guard(mutex_);
    return free_;
}

void PermitPool::give_back() {
    std::lock_guard guard(mutex_);
    ++free_;
    if (free_ == count_) idle_notice_ = true;
}

std::optional<std::uint64_t> PermitPool::take_idle_notice() {
    std::lock_guard guard(mutex_);
    const bool notice = idle_notice_ && free_ == count_;
    idle_notice_ = false;
    if (!notice) return std::nullopt;
    return takes_;
}

bool PermitPool::idle_since(std::uint64_t takes) const {
    std::lock_guard guard(mutex_);
    return free_ == count_ && takes_ == takes;
}

IdleMemoryRelease::IdleMemoryRelease(std::chrono::milliseconds delay) : delay_(delay) {}

IdleMemoryRelease::~IdleMemoryRelease() {
    stop();
}

void IdleMemoryRelease::keep_until_release() {
    std::lock_guard guard(mutex_);
    // Once per burst: every request of it takes a permit. After the stop no release would end it.
    if (kept_ || stopped_) return;
    kept_ = true;
    util::keep_freed_memory();
}

void IdleMemoryRelease::after_request(const std::shared_ptr<PermitPool>& permits) {
    const std::optional<std::uint64_t> takes = permits->take_idle_notice();
    if (!takes) return;
    {
        std::lock_guard guard(mutex_);
        due_ = std::chrono::steady_clock::now() + delay_;
        takes_ = *takes;
        if (pending_) return;  // the waiting release waits for this later end instead
        pending_ = true;
    }
    thread_.post([this, permits] { run(permits); });
}

void IdleMemoryRelease::run(std::shared_ptr<PermitPool> permits) {
    std::unique_lock guard(mutex_);
    while (true) {
        const std::chrono::steady_clock::time_point due = due_;
        guard.unlock();
        std::this_thread::sleep_until(due);
        guard.lock();
        if (due_ == due) break;  // another burst ended meanwhile
    }
    pending_ = false;
    const std::uint64_t takes = takes_;
    guard.unlock();
    // A burst that began since then releases when it ends.
    if (!permits->idle_since(takes)) return;
    // Under the lock, so that a burst starting meanwhile keeps again once the release is done.
    guard.lock();
    kept_ = false;
    util::release_free_memory();
    ++releases_;
}

void IdleMemoryRelease::stop() {
    thread_.join();
    std::lock_guard guard(mutex_);
    stopped_ = true;
    if (std::exchange(kept_, false)) util::release_free_memory();
}

std::uint64_t IdleMemoryRelease::releases() const {
    std::lock_guard guard(mutex_);
    return releases_;
}

}  // namespace varnel::bridge
