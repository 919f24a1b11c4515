/*
 * Finds per-user base folders from environment variables. The three XDG functions differ only in
 * the variable and fallback they hand to variable_or_home, so the test for a usable value stays in
 * absolute_variable, which home_dir shares.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>

namespace varnel::platform {

namespace {

// An empty value counts as unset. Nothing is cached, so a changed environment shows at the next
// call.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::filesystem::path> variable_or_home(const char* name, const char* under_home) {
    if (std::optional<std::filesystem::path> set = absolute_variable(name)) {
        return set;
    }
    if (std::optional<std::filesystem::path> home = home_dir()) {
        return *home / under_home;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    return absolute_variable("HOME");
}

std::optional<std::filesystem::path> config_home() {
    return variable_or_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> data_home() {
    return variable_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> cache_home() {
    return variable_or_home("XDG_CACHE_HOME", ".cache");
}

}  // namespace varnel::platform
