#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/session.hpp"

namespace varnel::auth {

// The one desktop sign-in in progress; memory only.
struct PendingDesktopFlow {
    std::string flow_id;
    std::string code_verifier;
    std::string device_name;
    std::int64_t poll_interval = 0;
    UtcTime expires_at{};
    // Set by the cancel command; the poll holds its own reference.
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varnel::auth
