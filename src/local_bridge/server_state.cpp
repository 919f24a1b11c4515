#include "local_bridge/server_state.hpp"

namespace varnel::bridge {

Permit::~Permit() {
    if (pool_) pool_->give_back();
}

std::optional<Permit> PermitPool::try_take() {
    std::lock_guard guard(mutex_);
    if (free_ == 0) return std::nullopt;
    --free_;
    return Permit(shared_from_this());
}

int PermitPool::available() const {
    std::lock_guard guard(mutex_);
    return free_;
}

void PermitPool::give_back() {
    std::lock_guard guard(mutex_);
    ++free_;
}

void PumpRunner::spawn(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    // Threads of pumps that have ended are joined here, so the list stays short.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (*it->finished) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finished] {
        work();
        *finished = true;
    });
    entries_.push_back({std::move(thread), std::move(finished)});
}

void PumpRunner::join_all() {
    std::list<Entry> entries;
    {
        std::lock_guard guard(mutex_);
        entries.swap(entries_);
    }
    for (Entry& entry : entries) entry.thread.join();
}

}  // namespace varnel::bridge
