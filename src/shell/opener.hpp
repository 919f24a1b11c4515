#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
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

// Told to the page when an address that a page inside the window opened (a link to a new window)
// could not be handed to the browser: {"url": the address}. No caller waits for that opening, so
// the page learns of the failure this way and offers the address to copy.
inline constexpr std::string_view browser_open_failed_event = "browser://open-failed";

// Opens such an address with the given environment; an address the opener may open but that
// fails to open is reported as the event above. A refused address is not offered to the user.
void open_url_for_page(std::string_view url, const std::vector<std::string>& environment,
                       app::EventSink& events);

}  // namespace varnel::shell
