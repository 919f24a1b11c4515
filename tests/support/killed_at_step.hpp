#pragma once

// A write the program makes cut short at one of its steps, as a crash would: the work runs in a
// test child whose step observer kills it with SIGKILL, so nothing of the kill reaches the test.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_child.hpp"

namespace varnel::testing {

using StepObserver = std::function<void(std::string_view step)>;

// Runs `work` in a test child, handing it an observer that kills the child once `kill_here(step)`
// says so; `work` answers whether it succeeded. Whether the child was killed. A child that ended
// neither killed nor successful is a failure of the test, named with `what`.
inline bool killed_where(const std::function<bool(std::string_view)>& kill_here,
                         const std::function<bool(const StepObserver&)>& work, std::string_view what) {
    const pid_t child = fork_test_child();
    if (child == 0) {
        const StepObserver observer = [&](std::string_view step) {
            if (kill_here(step)) ::raise(SIGKILL);
        };
        ::_exit(work(observer) ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << what << ": no child to run it in";
        return false;
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << what << " failed (wait status " << status << ")";
    return killed;
}

// As above, killed at the `kill_at`-th step the observer sees (0: never).
inline bool killed_at_step(int kill_at, const std::function<bool(const StepObserver&)>& work,
                           std::string_view what) {
    int seen = 0;
    return killed_where([&](std::string_view) { return kill_at > 0 && ++seen == kill_at; }, work, what);
}

}  // namespace varnel::testing
