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

// The program's own environment, as the programs it starts get it.
std::vector<std::string> own_environment();

// Why an address did not open: refused (not one the opener may open: "Not allowed to open url
// {url}"), or the opener's own failure.
struct OpenFailure {
    bool refused = false;
    std::string message;
};

// Opens the address with the desktop's default program (xdg-open, started directly, no shell,
// with the given environment), waiting a bounded time for its answer.
base::Result<void, OpenFailure> open_url(std::string_view url, const std::vector<std::string>& environment);

// Told to the page when an address that a page inside the window opened (a link to a new window)
// could not be handed to the browser: {"url": the address}. No caller waits for that opening, so
// the page learns of the failure this way and offers the address to copy.
inline constexpr std::string_view browser_open_failed_event = "browser://open-failed";

// Opens such an address with the given environment; an address the opener may open but that
// fails to open is reported as the event above. A refused address is not offered to the user.
void open_url_for_page(std::string_view url, const std::vector<std::string>& environment,
                       app::EventSink& events);

}  // namespace varnel::shell
