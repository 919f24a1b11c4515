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

std::vector<std::string> own_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

namespace {

std::string refusal_text(std::string_view url) {
    return fmt::format("Not allowed to open url {}", url);
}

}  // namespace

base::Result<void, OpenFailure> open_url(std::string_view url, const std::vector<std::string>& environment) {
    auto text = openable_url(url);
    if (!text) return OpenFailure{true, refusal_text(url)};
    base::TextStatus opened = platform::open_with_desktop(*text, environment);
    if (!opened) return OpenFailure{false, opened.error()};
    return {};
}

void open_url_for_page(std::string_view url, const std::vector<std::string>& environment,
                       app::EventSink& events) {
    base::Result<void, OpenFailure> opened = open_url(url, environment);
    if (opened || opened.error().refused) return;
    nlohmann::ordered_json payload;
    payload["url"] = *openable_url(url);
    events.emit(browser_open_failed_event, payload);
}

}  // namespace varnel::shell
