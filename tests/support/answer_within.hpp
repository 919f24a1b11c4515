#pragma once

// Runs a step that a fault would leave blocked for ever (an open of a FIFO, say) so that the test
// fails instead of hanging.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace varnel::testing {

// The answer of `step`, run on a thread of its own; nullopt when it has not answered within
// `limit`. A step that never answers is left behind, blocked, and the test goes on to fail.
template <class Step>
auto answer_within(Step step, std::chrono::milliseconds limit = std::chrono::seconds(20))
    -> std::optional<decltype(step())> {
    using Answer = decltype(step());
    auto promise = std::make_shared<std::promise<Answer>>();
    std::future<Answer> answer = promise->get_future();
    std::thread([promise, step = std::move(step)]() mutable { promise->set_value(step()); }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace varnel::testing
