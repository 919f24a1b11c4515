#include "util/io_threads.hpp"

#include <algorithm>

#include "util/worker_threads.hpp"

namespace varnel::util {

IoThreads::IoThreads(boost::asio::io_context& io, std::size_t max_serving,
                     std::chrono::milliseconds idle_exit)
    : io_(io), max_serving_(std::max<std::size_t>(max_serving, 1)), idle_exit_(idle_exit) {}

IoThreads::~IoThreads() {
    stop();
}

void IoThreads::start() {
    std::lock_guard guard(lock_);
    if (stopping_ || live_ > 0) return;
    work_.emplace(io_.get_executor());
    start_thread_locked();
}

void IoThreads::start_thread_locked() {
    join_finished(threads_, finished_);
    ++live_;
    threads_.emplace_back([this] { run(); });
}

bool IoThreads::is_own_thread_locked() const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(threads_.begin(), threads_.end(),
                       [self](const std::thread& thread) { return thread.get_id() == self; });
}

void IoThreads::run() {
    while (true) {
        const std::size_t ran = io_.run_one_for(idle_exit_);
        std::lock_guard guard(lock_);
        // Without work for a while, a thread leaves while another stays free to wait.
        if (io_.stopped() || (ran == 0 && live_ - serving_ > 1)) {
            --live_;
            finished_.push_back(std::this_thread::get_id());
            return;
        }
    }
}

void IoThreads::serve(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        if (serving_ >= max_serving_) {
            waiting_.push_back(std::move(job));
            return;
        }
        ++serving_;
        if (live_ == serving_ && !stopping_) start_thread_locked();
    }
    while (job) {
        job();
        job = nullptr;
        std::lock_guard guard(lock_);
        if (!waiting_.empty()) {
            job = std::move(waiting_.front());
            waiting_.pop_front();
            continue;
        }
        --serving_;
        jobs_done_.notify_all();
    }
}

void IoThreads::stop() {
    std::vector<std::thread> threads;
    {
        std::unique_lock guard(lock_);
        if (stopped_) return;
        stopping_ = true;
        const std::size_t own = is_own_thread_locked() ? 1 : 0;
        jobs_done_.wait(guard, [&] { return serving_ <= own && waiting_.empty(); });
        work_.reset();
        io_.stop();
        stopped_ = true;
        threads.swap(threads_);
        finished_.clear();
    }
    join_all_but_this_one(threads);
}

std::size_t IoThreads::live_threads() const {
    std::lock_guard guard(lock_);
    return live_;
}

}  // namespace varnel::util
