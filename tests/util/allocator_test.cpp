#include "util/allocator.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace varnel::util {
namespace {

constexpr std::size_t block_bytes = 8 << 20;

// Bytes in blocks the allocator mapped for themselves.
std::size_t mapped_bytes() {
    return mallinfo2().hblkhd;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A block with every page written, so that it is resident.
char* touched_block() {
    auto* block = static_cast<char*>(std::malloc(block_bytes));
    for (std::size_t at = 0; at < block_bytes; at += 4096) static_cast<volatile char*>(block)[at] = 1;
    return block;
}

TEST(Allocator, KeepsFreedMemoryForTheBurstAndGivesItBackAtItsEnd) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
    keep_freed_memory();
    const std::size_t mapped_at_start = mapped_bytes();
    char* first = touched_block();
    // Taken from a heap, so that it stays there once freed...
    EXPECT_LT(mapped_bytes(), mapped_at_start + block_bytes);
    std::free(first);
    const std::size_t resident_kept = resident_bytes();
    // ...and the next block of the burst reuses its pages.
    char* second = touched_block();
    EXPECT_LT(resident_bytes(), resident_kept + block_bytes / 2);
    std::free(second);

    release_free_memory();
    EXPECT_LT(resident_bytes() + block_bytes / 2, resident_kept);
    // Outside a burst, large blocks are mapped for themselves again and go back when freed.
    char* after = touched_block();
    EXPECT_GE(mapped_bytes(), mapped_at_start + block_bytes);
    std::free(after);
}

}  // namespace
}  // namespace varnel::util
