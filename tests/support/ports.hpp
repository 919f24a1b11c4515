#pragma once

#include <cstdint>

namespace varnel::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago (0 when none could be had): a
// connection to it is refused.
std::uint16_t free_loopback_port();

}  // namespace varnel::testing
