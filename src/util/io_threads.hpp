#pragma once

// The threads of a loopback server: they wait for its connections, and the one that sees a request
// head arrive serves that request on the spot. Handing each request to another thread would cost a
// wake-up on every request, the slowest step of a small one. One thread always stays free to wait
// for the other connections: when the last free one begins to serve, another starts. Beyond
// `max_serving` requests at once, the next ones wait their turn; a free thread left without work
// for a while ends, so an idle server keeps one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace varnel::util {

class IoThreads {
public:
    IoThreads(boost::asio::io_context& io, std::size_t max_serving,
              std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Starts the first thread.
    void start();
    // Runs the job on this thread, which must be one of these threads, or queues it when
    // `max_serving` jobs run already; the threads that finish a job take the queued ones.
    void serve(std::function<void()> job);
    // Waits until no job runs or waits (a job that stops the server from its own thread does not
    // wait for itself), then stops the I/O and ends every thread. Once only: afterwards the I/O
    // may be gone.
    void stop();

    std::size_t live_threads() const;

private:
    void run();
    void start_thread_locked();
    bool is_own_thread_locked() const;

    boost::asio::io_context& io_;
    const std::size_t max_serving_;
    const std::chrono::milliseconds idle_exit_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

    mutable std::mutex lock_;
    std::condition_variable jobs_done_;
    std::size_t live_ = 0;
    std::size_t serving_ = 0;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> finished_;
    bool stopping_ = false;
    bool stopped_ = false;  // the I/O is stopped; it may be gone
};

}  // namespace varnel::util
