#pragma once

// Whether an address is the program's own (the local bridge or a relay host) or the official
// OpenAI API; everything else in another client's configuration is foreign.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::purify {

inline constexpr std::string_view official_openai_host = "api.openai.com";

// The local bridge (plain http on 127.0.0.1 or localhost, any port) or a host that is one of
// `hosts` or below one. The host is compared parsed, so "http://127.0.0.1.example.net" is not ours.
bool is_own_gateway_url(std::string_view url, const std::vector<std::string>& hosts);

// The parsed host (domain names in lower case); none when the text is no URL with a host.
std::optional<std::string> url_host(std::string_view url);

bool is_official_openai_url(std::string_view url);

}  // namespace varnel::purify
