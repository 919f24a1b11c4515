/*
 * Sorts URLs by host, after trimming and parsing them; text that does not parse or has no host
 * matches nothing.
 */
#include "purify/gateway_match.hpp"

#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::purify {

bool is_own_gateway_url(std::string_view url, const std::vector<std::string>& hosts) {
    const std::string_view trimmed = util::trim(url);
    if (trimmed.empty()) return false;
    const std::optional<util::Url> parsed = util::parse_url(trimmed);
    if (!parsed || !parsed->host) return false;
    const std::string& host = *parsed->host;
    // Loopback counts on any port, even with an empty list, but only over http.
    if (parsed->scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return true;
    for (const std::string& entry : hosts) {
        const std::string_view listed = util::trim(entry);
        // Without this skip, a blank entry would match any host ending in a dot.
        if (listed.empty()) continue;
        if (host == listed) return true;
        // With "example.com" listed, "api.example.com" matches but "notexample.com" fails the dot
        // test. The strict size comparison keeps that index from wrapping below zero.
        if (host.size() > listed.size() &&
            host.compare(host.size() - listed.size(), listed.size(), listed) == 0 &&
            host[host.size() - listed.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> url_host(std::string_view url) {
    const std::optional<util::Url> parsed = util::parse_url(util::trim(url));
    if (!parsed || !parsed->host) return std::nullopt;
    return parsed->host;
}

bool is_official_openai_url(std::string_view url) {
    const std::optional<std::string> host = url_host(url);
    return host && *host == official_openai_host;
}

}  // namespace varnel::purify
