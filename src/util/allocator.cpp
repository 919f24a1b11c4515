#include "util/allocator.hpp"

#include <malloc.h>

namespace varnel::util {

namespace {
constexpr int max_arenas = 2;
}  // namespace

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, max_arenas);
}

void release_free_memory() {
    malloc_trim(0);
}

}  // namespace varnel::util
