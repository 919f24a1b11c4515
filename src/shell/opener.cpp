#include "shell/opener.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/desktop_opener.hpp"
#include "util/url.hpp"

extern char** environ;

namespace varnel::shell {

std::optional<std::string> openable_url(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed) {
        return std::nullopt;
    }
    const std::string text = util::serialize_url(*parsed);
    const bool web =
        (parsed->scheme == "http" || parsed->scheme == "https") && text.rfind(parsed->scheme + "://", 0) == 0;
    if (web || parsed->scheme == "mailto" || parsed->scheme == "tel") {
        return text;
    }
    return std::nullopt;
}

std::string refusal_text(std::string_view url) {
    return fmt::format("Not allowed to open url {}", url);
}

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

base::TextStatus open_url(std::string_view url) {
    auto text = openable_url(url);
    if (!text) {
        return refusal_text(url);
    }
    return platform::open_with_desktop(*text, own_environment());
}

void open_url_for_page(std::string_view url, const std::vector<std::string>& environment,
                       app::EventSink& events) {
    auto text = openable_url(url);
    if (!text) return;
    if (!platform::open_with_desktop(*text, environment)) {
        nlohmann::ordered_json payload;
        payload["url"] = *text;
        events.emit(browser_open_failed_event, payload);
    }
}

}  // namespace varnel::shell
