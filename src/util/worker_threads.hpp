#pragma once

// Threads for blocking work that come and go with it: a thread starts when a job finds none free
// (up to a limit; beyond it jobs wait their turn) and ends after a while without work, so an idle
// process keeps none.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnel::util {

// Joins the threads whose ids `finished` lists (they have left their loops) and forgets both.
void join_finished(std::vector<std::thread>& threads, std::vector<std::thread::id>& finished);
// Joins every thread, but detaches the calling one: a job that ends its pool from its own thread
// cannot wait for itself.
void join_all_but_this_one(std::vector<std::thread>& threads);

class WorkerThreads {
public:
    explicit WorkerThreads(std::size_t max_threads,
                           std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs the job on a worker thread. After join() has begun, jobs are dropped unrun.
    void post(std::function<void()> job);

    // Runs what is queued, then waits for every thread to end.
    void join();

    std::size_t live_threads() const;

private:
    void run();
    void reap_finished_locked();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex lock_;
    std::condition_variable work_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    std::size_t idle_ = 0;
    std::size_t live_ = 0;
    bool joining_ = false;
};

}  // namespace varnel::util
