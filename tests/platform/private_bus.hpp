#pragma once

#include <cstdlib>
#include <string>

namespace varnel::testing {

// True when the tests talk to a throw-away session bus (dbus-run-session, as the test script
// starts it) rather than a desktop's own bus, whose keyring must never be written by tests.
inline bool on_private_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return false;
    }
    return std::string(address).find("/run/user/") == std::string::npos;
}

}  // namespace varnel::testing

#define VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE()                                        \
    do {                                                                               \
        if (!::varnel::testing::on_private_session_bus()) {                            \
            GTEST_SKIP() << "needs the private D-Bus session of scripts/run-tests.sh"; \
        }                                                                              \
    } while (false)
