#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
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

// Test processes run in parallel on one keyring; those that use the program's fixed service
// and account names hold this lock (one per bus) for their whole test.
class SharedKeyringLock {
public:
    SharedKeyringLock() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string path = "/tmp/varnel-keyring-" +
                                 std::to_string(std::hash<std::string>{}(address ? address : "")) + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~SharedKeyringLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SharedKeyringLock(const SharedKeyringLock&) = delete;
    SharedKeyringLock& operator=(const SharedKeyringLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace varnel::testing

#define VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE()                                        \
    do {                                                                               \
        if (!::varnel::testing::on_private_session_bus()) {                            \
            GTEST_SKIP() << "needs the private D-Bus session of scripts/run-tests.sh"; \
        }                                                                              \
    } while (false)
