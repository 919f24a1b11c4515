#include "clients/claude_paths.hpp"

#include <string>
#include <system_error>

#include "platform/known_folders.hpp"

namespace varnel::clients {
namespace {

std::filesystem::path library_under(const std::filesystem::path& base) {
    return base / "Claude-3p" / "configLibrary";
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
    return platform::config_home().value_or(".");
}

std::optional<std::filesystem::path> local_app_data_dir() {
    return platform::data_home();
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
