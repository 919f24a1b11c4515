#pragma once

// The user's known folders, by the XDG base-directory rules: the variable when it holds an
// absolute path (a relative one is ignored), else the folder under an absolute $HOME; nullopt when
// neither gives one. Nothing is created.

#include <filesystem>
#include <optional>

namespace varnel::platform {

// $HOME, when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();

// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> data_home();

// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_home();

}  // namespace varnel::platform
