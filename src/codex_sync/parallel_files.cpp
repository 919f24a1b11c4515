/*
 * Spreads indexed work over the calling thread and up to seven helpers that share one counter,
 * returning once every index is done.
 */
#include "codex_sync/parallel_files.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace varnel::codex_sync {

namespace {
constexpr std::size_t inline_below = 64;
constexpr unsigned max_threads = 8;
}  // namespace

void for_each_file_index(std::size_t count, const std::function<void(std::size_t)>& work) {
    // hardware_concurrency() may return 0 when unknown, which then counts as one thread.
    const unsigned threads = std::min(max_threads, std::max(1u, std::thread::hardware_concurrency()));
    if (count < inline_below || threads == 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
        // Each increment hands out a different index, so no two threads run the same item.
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(drain);
    drain();
    for (auto& helper : helpers) helper.join();
}

}  // namespace varnel::codex_sync
