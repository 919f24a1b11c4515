#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace varnel::tools {

// A tool action while it runs. The cancel command sets the flag; the run reads it once when the
// action has ended, also after the entry has been removed (hence shared).
struct RunningToolAction {
    std::string tool_id;
    std::string action;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varnel::tools
