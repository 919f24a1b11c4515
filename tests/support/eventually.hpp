#pragma once

// Polls a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace varnel::testing {

// True once `done` holds; false when it still does not after `limit`.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace varnel::testing
