#pragma once

// The Claude Desktop configurator: the program's gateway profile in the
// client's configuration library, marked as the applied profile in `_meta.json`, every
// `claude_desktop_config.json` switched to the gateway mode "3p" (and back to "1p" on removal),
// developer tools allowed in an existing `developer_settings.json`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "clients/configurator.hpp"

namespace varnel::clients {

std::filesystem::path claude_meta_path();
// `claude_desktop_config.json` in the configuration folder's `Claude` and `Claude-3p` folders that
// exist, in that order.
std::vector<std::filesystem::path> claude_desktop_config_paths();
// The configuration folder's `Claude/developer_settings.json`.
std::filesystem::path claude_developer_settings_path();

// Whether `_meta.json` names the program's profile as the applied one: false when it does not or
// cannot be read (managed_profile_applied says why).
bool is_managed_profile_applied();
// The same, with the error naming `_meta.json` when it is there and cannot be read.
base::Result<bool> managed_profile_applied();

// Trimmed, trailing "/" removed, and a final "/v1" dropped when it follows a bare host or a
// loopback route path ("/r/{36 characters}").
std::string normalize_gateway_base_url(std::string_view url);

// The change that puts the file in `mode` ("3p" or "1p"); none when it is in that mode already.
base::Result<std::optional<PlannedFileChange>> set_claude_deployment_mode(const std::filesystem::path& path,
                                                                          std::string_view mode);

// The gateway key of the managed profile, as stored; none when absent or blank.
std::optional<std::string> read_claude_gateway_key();

const DesktopConfigurator& claude_desktop_configurator();

}  // namespace varnel::clients
