#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

// The address in its normal form when the opener may open it: http and https addresses, mailto
// and tel; none otherwise.
std::optional<std::string> openable_url(std::string_view url);

// Opens the address with the desktop's default program (xdg-open, started directly, no shell).
// None on success, else the refusal or failure text ("Not allowed to open url {url}").
std::optional<std::string> open_url(std::string_view url);

// Starts a program with an argument vector and no shell, without waiting for it; it is reaped
// in the background. None on success, else the failure text.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace varnel::shell
