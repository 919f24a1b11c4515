/*
 * Checks the object that gives memory back once the bridge has been idle for a set delay. Requests
 * hold permits from a shared pool; after_request starts the wait, and the release goes ahead if no
 * permit is out when it ends. keep_until_release changes how the allocator treats large blocks
 * during a burst, and the release or stop changes it back. The tests run on real time, so their
 * sleeps are longer than the delay they watch.
 */
#include "local_bridge/server_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/address_sanitizer.hpp"
#include "support/allocator_probe.hpp"
#include "support/eventually.hpp"

namespace varnel::bridge {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

TEST(IdleMemoryRelease, ReleasesOnceTheServerStayedIdle) {
    auto permits = std::make_shared<PermitPool>(bridge_permit_count);
    IdleMemoryRelease release(300ms);
    {
        std::optional<Permit> first = permits->try_take();
        std::optional<Permit> second = permits->try_take();
        first.reset();
        // One request of the burst still runs: nothing is due.
        release.after_request(permits);
    }
    // Several ends of one burst, the last one counts.
    release.after_request(permits);
    release.after_request(permits);
    EXPECT_EQ(release.releases(), 0u);
    EXPECT_TRUE(eventually([&] { return release.releases() == 1; }));
    // Longer than the 300ms delay, so a second release left over from the earlier after_request
    // calls would be counted by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(release.releases(), 1u);
}

TEST(IdleMemoryRelease, ARequestBeforeTheDelayPostponesTheRelease) {
    auto permits = std::make_shared<PermitPool>(bridge_permit_count);
    IdleMemoryRelease release(200ms);
    { std::optional<Permit> permit = permits->try_take(); }
    release.after_request(permits);
    // Taken inside the 200ms delay, so the pool is busy when the wait ends. Once it is dropped, a
    // new after_request starts the wait again.
    std::optional<Permit> running = permits->try_take();
    // The release that was due finds a request running and leaves its memory alone.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(release.releases(), 0u);
    running.reset();
    release.after_request(permits);
    EXPECT_TRUE(eventually([&] { return release.releases() == 1; }));
}

TEST(IdleMemoryRelease, StopWaitsForNoRelease) {
    auto permits = std::make_shared<PermitPool>(bridge_permit_count);
    IdleMemoryRelease release(100ms);
    { std::optional<Permit> permit = permits->try_take(); }
    release.after_request(permits);
    release.stop();
    // Whatever ran before the stop, nothing starts after it.
    const std::uint64_t after_stop = release.releases();
    { std::optional<Permit> permit = permits->try_take(); }
    release.after_request(permits);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(release.releases(), after_stop);
}

TEST(IdleMemoryRelease, EachBurstKeepsUntilItsRelease) {
#if defined(VARNEL_UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
    auto permits = std::make_shared<PermitPool>(bridge_permit_count);
    IdleMemoryRelease release(50ms);
    // The second round shows that keeping can be switched on again after a release has switched it
    // off.
    for (std::uint64_t burst = 1; burst <= 2; ++burst) {
        {
            std::optional<Permit> permit = permits->try_take();
            release.keep_until_release();
            release.keep_until_release();  // a second request of the burst
            EXPECT_FALSE(testing::large_blocks_are_mapped()) << burst;
        }
        release.after_request(permits);
        EXPECT_TRUE(eventually([&] { return release.releases() == burst; })) << burst;
        // Read right after the count changes, so the allocator's setting has to be restored before
        // releases() goes up.
        EXPECT_TRUE(testing::large_blocks_are_mapped()) << burst;
    }
}

TEST(IdleMemoryRelease, StopEndsTheKeepingOfABurstThatNeverEnded) {
#if defined(VARNEL_UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
    IdleMemoryRelease release(100ms);
    // There is no permit pool and no after_request here, so no release is due and stop itself has
    // to restore the setting.
    release.keep_until_release();
    EXPECT_FALSE(testing::large_blocks_are_mapped());
    release.stop();
    EXPECT_TRUE(testing::large_blocks_are_mapped());
    // A late request of the stopping server keeps nothing.
    release.keep_until_release();
    EXPECT_TRUE(testing::large_blocks_are_mapped());
}

}  // namespace
}  // namespace varnel::bridge
