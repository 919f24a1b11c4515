#pragma once

#include <string>

#include "base/errors.hpp"

namespace varnel::bridge {

// The converters fail with one fixed message, which the handler or the pump sends to the local
// client; only the message of these errors is ever read.
inline base::CommandError request_refused(const std::string& message) {
    return base::invalid_input_error(message);
}

inline base::CommandError upstream_unusable(const std::string& message) {
    return base::network_failure(message, false);
}

}  // namespace varnel::bridge
