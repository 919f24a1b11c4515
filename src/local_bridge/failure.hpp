#pragma once

#include <string>

#include "base/errors.hpp"

namespace varnel::bridge {

// The converters fail with one fixed message, which the handler or the pump sends to the local
// client; only the message of these errors is ever read.
inline base::CommandError request_refused(const std::string& message) {
    return base::new_command_error(base::ErrorCode::invalid_input, message);
}

inline base::CommandError upstream_unusable(const std::string& message) {
    return base::new_command_error(base::ErrorCode::network, message);
}

}  // namespace varnel::bridge
