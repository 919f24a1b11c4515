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
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    threads_.emplace_back([this] { work_loop(); });
}

void PumpRunner::work_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what the work holds goes before the thread waits again
        lock.lock();
    }
}

void PumpRunner::join_all() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

}  // namespace varnel::bridge
