#pragma once

// An X server of the test's own for the tests that build GTK windows in their process, started
// once per process: GTK, once initialised on a display, keeps it until the process ends.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "support/test_child.hpp"

extern char** environ;

namespace varnel::shell {

inline std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// An X server of our own; its display number comes back through a pipe.
class PrivateX {
public:
    PrivateX() = default;
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    bool start(const std::string& program) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {program, "-displayfd",  fd_text,     "-screen",
                                         "0",     "1400x900x24", "-nolisten", "tcp"};
        pid_ = varnel::testing::spawn_test_child(args);
        if (pid_ < 0) return false;
        ::close(fds[1]);
        std::string display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        display_ = ":" + display;
        return !display.empty();
    }
    ~PrivateX() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The process's own X server, started at the first call and set as DISPLAY; none when Xvfb is
// not installed or does not start.
inline const PrivateX* process_display() {
    static PrivateX* x = []() -> PrivateX* {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) return nullptr;
        static PrivateX server;
        if (!server.start(*xvfb)) return nullptr;
        ::setenv("DISPLAY", server.display().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test window
        return &server;
    }();
    return x;
}

// Runs the main loop until the condition holds or the time is up.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ::usleep(10 * 1000);
    }
    return true;
}

}  // namespace varnel::shell
