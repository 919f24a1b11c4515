#include "clients/claude_paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace varnel::clients {
namespace {

// The variable's value when it is an absolute path; empty otherwise.
std::filesystem::path absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return {};
    std::filesystem::path path(value);
    return path.is_absolute() ? path : std::filesystem::path();
}

std::filesystem::path library_under(const std::filesystem::path& base) {
    return base / "Claude-3p" / "configLibrary";
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
    std::filesystem::path config = absolute_env_path("XDG_CONFIG_HOME");
    if (!config.empty()) return config;
    const std::filesystem::path home = absolute_env_path("HOME");
    return home.empty() ? std::filesystem::path(".") : home / ".config";
}

std::optional<std::filesystem::path> local_app_data_dir() {
    std::filesystem::path data = absolute_env_path("XDG_DATA_HOME");
    if (!data.empty()) return data;
    const std::filesystem::path home = absolute_env_path("HOME");
    if (home.empty()) return std::nullopt;
    return home / ".local" / "share";
}

std::filesystem::path claude_config_library_dir() {
    if (const std::optional<std::filesystem::path> local = local_app_data_dir()) {
        const std::filesystem::path library = library_under(*local);
        std::error_code ignored;
        if (std::filesystem::is_directory(library, ignored)) return library;
    }
    return library_under(roaming_app_data_dir());
}

std::filesystem::path managed_profile_path() {
    return claude_config_library_dir() / (std::string(managed_profile_id) + ".json");
}

}  // namespace varnel::clients
