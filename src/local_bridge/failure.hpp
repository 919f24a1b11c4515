#pragma once

#include <string>

#include "app/errors.hpp"

namespace varnel::bridge {

// The converters fail with one fixed message, which the handler or the pump sends to the local
// client; only the message of these errors is ever read.
inline app::CommandError request_refused(const std::string& message) {
    return app::new_command_error(app::error_code::invalid_input, message);
}

inline app::CommandError upstream_unusable(const std::string& message) {
    return app::new_command_error(app::error_code::network, message);
}

}  // namespace varnel::bridge
