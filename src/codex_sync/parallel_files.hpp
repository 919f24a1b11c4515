#pragma once

#include <cstddef>
#include <functional>

namespace varnel::codex_sync {

// Runs `work(i)` once for every i below `count`, on a few threads when there are enough items
// for it to pay: reading or copying thousands of small files is bound by per-file system calls,
// which overlap well. `work` must only touch what belongs to its own index.
void for_each_file_index(std::size_t count, const std::function<void(std::size_t)>& work);

}  // namespace varnel::codex_sync
