#include "util/worker_threads.hpp"

#include <algorithm>

namespace varnel::util {

WorkerThreads::WorkerThreads(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), idle_exit_(idle_exit) {}

WorkerThreads::~WorkerThreads() {
    join();
}

void WorkerThreads::post(std::function<void()> job) {
    std::lock_guard guard(lock_);
    if (joining_) return;
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_ || live_ >= max_threads_) {
        work_.notify_one();
        return;
    }
    reap_finished_locked();
    ++live_;
    threads_.emplace_back([this] { run(); });
}

void WorkerThreads::reap_finished_locked() {
    for (const std::thread::id id : finished_) {
        auto found = std::find_if(threads_.begin(), threads_.end(),
                                  [id](const std::thread& thread) { return thread.get_id() == id; });
        if (found == threads_.end()) continue;
        // The thread has left its loop; it needs nothing more from this object.
        found->join();
        threads_.erase(found);
    }
    finished_.clear();
}

void WorkerThreads::run() {
    std::unique_lock guard(lock_);
    while (true) {
        if (jobs_.empty()) {
            if (joining_) break;
            ++idle_;
            const bool woken =
                work_.wait_for(guard, idle_exit_, [this] { return !jobs_.empty() || joining_; });
            --idle_;
            if (!woken) break;
            continue;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        guard.unlock();
        job();
        job = nullptr;
        guard.lock();
    }
    --live_;
    finished_.push_back(std::this_thread::get_id());
}

void WorkerThreads::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        joining_ = true;
        work_.notify_all();
        threads.swap(threads_);
        finished_.clear();
    }
    for (std::thread& thread : threads) {
        // A job that ends the pool from its own thread cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

std::size_t WorkerThreads::live_threads() const {
    std::lock_guard guard(lock_);
    return live_;
}

}  // namespace varnel::util
