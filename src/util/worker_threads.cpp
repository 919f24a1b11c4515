#include "util/worker_threads.hpp"

#include <algorithm>

namespace varnel::util {

void join_finished(std::vector<std::thread>& threads, std::vector<std::thread::id>& finished) {
    for (const std::thread::id id : finished) {
        auto found = std::find_if(threads.begin(), threads.end(),
                                  [id](const std::thread& thread) { return thread.get_id() == id; });
        if (found == threads.end()) continue;
        found->join();
        threads.erase(found);
    }
    finished.clear();
}

void join_all_but_this_one(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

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
    join_finished(threads_, finished_);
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
    join_all_but_this_one(threads);
}

std::size_t WorkerThreads::live_threads() const {
    std::lock_guard guard(lock_);
    return live_;
}

}  // namespace varnel::util
