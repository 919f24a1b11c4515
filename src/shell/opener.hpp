#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace varnel::shell {

// The address in its normal form when the opener may open it: http and https addresses, mailto
// and tel; none otherwise.
std::optional<std::string> openable_url(std::string_view url);

// "Not allowed to open url {url}".
std::string refusal_text(std::string_view url);

// The program's own environment, as the programs it starts get it.
std::vector<std::string> own_environment();

// Opens the address with the desktop's default program (xdg-open, started directly, no shell),
// waiting a bounded time for its answer. Fails with the refusal text, or with the opener's
// failure when it cannot be started or ends in failure.
base::TextStatus open_url(std::string_view url);

}  // namespace varnel::shell
