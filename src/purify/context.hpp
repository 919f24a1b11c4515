#pragma once

// What the purify and the Codex environment reset need of the application.

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/process_environment.hpp"
#include "relay/endpoints.hpp"

namespace varnel::purify {

// Where the user and machine scopes of environment variables live.
struct EnvironmentScopes {
    // $XDG_CONFIG_HOME/environment.d: the assignments desktop sessions read for the user.
    std::filesystem::path user_dir;
    // /etc/environment, then /etc/environment.d; read only.
    std::filesystem::path machine_file;
    std::filesystem::path machine_dir;
};

// From the environment (tests give their own folders).
EnvironmentScopes default_environment_scopes();

struct PurifyContext {
    const relay::Endpoints& endpoints;
    // The configuration-operation lock; held for a whole purify, reset or undo.
    std::mutex& config_operation_lock;
    // The program's own environment: the process scope.
    platform::ProcessEnvironment& process_environment;
    EnvironmentScopes scopes;
};

}  // namespace varnel::purify
