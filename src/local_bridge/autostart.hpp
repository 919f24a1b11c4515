#pragma once

// The per-user autostart value: an XDG autostart entry that starts this executable hidden for
// the bridge alone at sign-in.

#include <filesystem>
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace varnel::bridge {

inline constexpr const char* autostart_value_name = "VarnelAI_LocalBridge";

// $XDG_CONFIG_HOME/autostart/VarnelAI_LocalBridge.desktop (~/.config when the variable is unset);
// none without either.
std::optional<std::filesystem::path> bridge_autostart_path();

// The running executable's full path; failures through command_error_from_io.
base::Result<std::filesystem::path> current_executable();

// The entry's Exec value for an executable: the path quoted as the desktop entry rules ask,
// then " --bridge-background". None for a path an entry cannot carry (a line break).
std::optional<std::string> autostart_exec_line(const std::filesystem::path& executable);

// Writes the entry for `executable`, replacing an earlier one. Fails with the two fixed messages
// (the folder cannot be made; the entry cannot be written).
base::Status write_bridge_autostart(const std::filesystem::path& executable);

// Removes the entry when no route remains registered and it starts exactly this executable
// with the bridge switch; every failure is swallowed.
void remove_bridge_autostart();

}  // namespace varnel::bridge
