#pragma once

// Where Claude Desktop keeps its gateway-deployment configuration library. On Linux the client
// keeps its files under the configuration folder ($XDG_CONFIG_HOME/Claude); the library lives in
// the folder `Claude-3p` beside it. Paths are computed from the environment at each call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace varnel::clients {

// The program's own gateway profile in the library: its file name and its entry id.
inline constexpr std::string_view managed_profile_id = "00000000-0000-4000-8000-000000f0a001";

// $XDG_CONFIG_HOME, else ~/.config, else "." (relative values are ignored, as XDG asks).
std::filesystem::path roaming_app_data_dir();

// $XDG_DATA_HOME, else ~/.local/share; none when neither can be known.
std::optional<std::filesystem::path> local_app_data_dir();

// Claude-3p/configLibrary in the data folder when that folder exists there, else in the
// configuration folder.
std::filesystem::path claude_config_library_dir();

// The library folder + the managed profile id + ".json".
std::filesystem::path managed_profile_path();

}  // namespace varnel::clients
