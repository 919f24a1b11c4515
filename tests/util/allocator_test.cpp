#include "util/allocator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/address_sanitizer.hpp"
#include "support/allocator_probe.hpp"

namespace varnel::util {
namespace {

using testing::large_block_bytes;
using testing::large_blocks_are_mapped;
using testing::touched_large_block;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Allocator, KeepsFreedMemoryForTheBurstAndGivesItBackAtItsEnd) {
#if defined(VARNEL_UNDER_ADDRESS_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
    keep_freed_memory();
    // Taken from a heap, so that it stays there once freed...
    EXPECT_FALSE(large_blocks_are_mapped());
    const std::size_t resident_kept = resident_bytes();
    // ...and the next block of the burst reuses its pages.
    char* again = touched_large_block();
    EXPECT_LT(resident_bytes(), resident_kept + large_block_bytes / 2);
    std::free(again);

    release_free_memory();
    EXPECT_LT(resident_bytes() + large_block_bytes / 2, resident_kept);
    // Outside a burst, large blocks are mapped for themselves again and go back when freed.
    EXPECT_TRUE(large_blocks_are_mapped());
}

}  // namespace
}  // namespace varnel::util
