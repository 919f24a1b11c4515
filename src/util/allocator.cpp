#include "util/allocator.hpp"

#include <malloc.h>

namespace varnel::util {

namespace {

constexpr int max_arenas = 1;

// While memory is kept: blocks up to the allocator's largest limit come from the heaps rather
// than from mappings of their own, and a heap keeps this much free memory at its top.
constexpr int kept_mapping_threshold = 32 << 20;
constexpr int kept_trim_threshold = 64 << 20;

// The allocator's own starting values for both.
constexpr int default_threshold = 128 << 10;

}  // namespace

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, max_arenas);
}

void keep_freed_memory() {
    mallopt(M_MMAP_THRESHOLD, kept_mapping_threshold);
    mallopt(M_TRIM_THRESHOLD, kept_trim_threshold);
}

void release_free_memory() {
    mallopt(M_MMAP_THRESHOLD, default_threshold);
    mallopt(M_TRIM_THRESHOLD, default_threshold);
    malloc_trim(0);
}

}  // namespace varnel::util
