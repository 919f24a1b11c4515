#pragma once

// What the C allocator does with a large block, seen from its own counters.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace varnel::testing {

inline constexpr std::size_t large_block_bytes = 8 << 20;

// A large block with one byte written in each page, so that all of it is resident.
inline char* touched_large_block() {
    auto* block = static_cast<char*>(std::malloc(large_block_bytes));
    for (std::size_t at = 0; at < large_block_bytes; at += 4096) static_cast<volatile char*>(block)[at] = 1;
    return block;
}

// Whether the allocator maps a large block for itself (given back to the system when freed) rather
// than taking it from a heap (kept there when freed).
inline bool large_blocks_are_mapped() {
    const std::size_t mapped_before = mallinfo2().hblkhd;
    char* block = touched_large_block();
    const bool mapped = mallinfo2().hblkhd >= mapped_before + large_block_bytes;
    std::free(block);
    return mapped;
}

}  // namespace varnel::testing
