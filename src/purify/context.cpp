#include "purify/context.hpp"

#include "platform/known_folders.hpp"

namespace varnel::purify {

EnvironmentScopes default_environment_scopes() {
    EnvironmentScopes scopes;
    // Without a configuration folder the user scope is a folder that cannot exist: nothing read, nothing
    // written.
    scopes.user_dir =
        platform::config_home().value_or(std::filesystem::path("/nonexistent")) / "environment.d";
    scopes.machine_file = "/etc/environment";
    scopes.machine_dir = "/etc/environment.d";
    return scopes;
}

}  // namespace varnel::purify
