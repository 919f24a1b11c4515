#pragma once

// The real Codex CLI (installed by npm ci in tests/clients) run on a test's Codex home, so a test
// checks the program beside what Codex itself writes rather than a text the test made up.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_child.hpp"

namespace varnel::testing {

// Runs `cli` with `arguments` under `timeout 60`, CODEX_HOME set to `codex_home`, no input. What it
// printed (both streams), or none when it failed; a failure is added to the test with its output.
inline std::optional<std::string> run_codex_cli(const std::filesystem::path& cli,
                                                const std::filesystem::path& codex_home,
                                                const std::vector<std::string>& arguments) {
    std::string shown = "codex";
    for (const std::string& argument : arguments) shown += " " + argument;
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", cli.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = {"CODEX_HOME=" + codex_home.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "CODEX_HOME=", 11) != 0) env.emplace_back(*entry);
    }
    // An unnamed file, not a pipe: a process the CLI leaves behind cannot hold the test up.
    const int output = ::memfd_create("codex-output", MFD_CLOEXEC);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || input < 0) {
        ADD_FAILURE() << shown << ": no descriptors for its input and output";
        if (output >= 0) ::close(output);
        if (input >= 0) ::close(input);
        return std::nullopt;
    }
    const pid_t child = spawn_test_child(
        argv, env, {{input, STDIN_FILENO}, {output, STDOUT_FILENO}, {output, STDERR_FILENO}});
    int status = -1;
    const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
    std::string printed;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(output, buffer, sizeof buffer, at);
        if (got <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    ::close(output);
    ::close(input);
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << shown << " failed (wait status " << status << "):\n" << printed;
        return std::nullopt;
    }
    return printed;
}

#ifdef VARNEL_CODEX_CLI
// The CLI the test program was built with.
inline std::optional<std::string> run_codex_cli(const std::filesystem::path& codex_home,
                                                const std::vector<std::string>& arguments) {
    return run_codex_cli(VARNEL_CODEX_CLI, codex_home, arguments);
}
#endif

}  // namespace varnel::testing
