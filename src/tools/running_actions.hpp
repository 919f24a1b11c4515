#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace varnel::tools {

// A tool action while it runs; the cancel command sets the flag the action watches.
struct RunningToolAction {
    std::string action;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varnel::tools
