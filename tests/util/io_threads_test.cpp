#include "util/io_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/post.hpp>

#include "support/eventually.hpp"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Jobs that block until released, each started from a handler as a request head would be.
class Jobs {
public:
    explicit Jobs(IoThreads& threads, boost::asio::io_context& io) : threads_(threads), io_(io) {}
    void start_one() {
        boost::asio::post(io_, [this] {
            threads_.serve([this] {
                ++started_;
                released_.wait();
                ++finished_;
            });
        });
    }
    void release_all() { release_.set_value(); }
    int started() const { return started_; }
    int finished() const { return finished_; }

private:
    IoThreads& threads_;
    boost::asio::io_context& io_;
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<int> started_{0};
    std::atomic<int> finished_{0};
};

TEST(IoThreads, AThreadStaysFreeWhileJobsBlockAndJobsBeyondTheLimitWait) {
    boost::asio::io_context io;
    IoThreads threads(io, 2, 100ms);
    threads.start();
    Jobs jobs(threads, io);
    for (int i = 0; i < 3; ++i) jobs.start_one();
    ASSERT_TRUE(eventually([&] { return jobs.started() == 2; }));
    // Every job that may run holds a thread, and the I/O is still served.
    std::atomic<bool> handled{false};
    boost::asio::post(io, [&] { handled = true; });
    EXPECT_TRUE(eventually([&] { return handled.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(jobs.started(), 2);
    EXPECT_EQ(threads.live_threads(), 3u);

    jobs.release_all();
    EXPECT_TRUE(eventually([&] { return jobs.finished() == 3; }));
    // Threads without work end, but one stays for the I/O.
    EXPECT_TRUE(eventually([&] { return threads.live_threads() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threads.live_threads(), 1u);
    threads.stop();
}

TEST(IoThreads, StopWaitsForTheJobsInProgress) {
    boost::asio::io_context io;
    IoThreads threads(io, 4);
    threads.start();
    Jobs jobs(threads, io);
    jobs.start_one();
    ASSERT_TRUE(eventually([&] { return jobs.started() == 1; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        jobs.release_all();
    });
    threads.stop();
    EXPECT_EQ(jobs.finished(), 1);
    EXPECT_TRUE(io.stopped());
    releaser.join();
    threads.stop();  // a second stop finds nothing to do
}

}  // namespace
}  // namespace varnel::util
