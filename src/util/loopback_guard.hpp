#pragma once

// The one guard of every loopback server: a request must name the server itself as its Host, may
// come from one origin only, and proves itself with a token compared in constant time. Pages of
// other sites that resolve their own name to 127.0.0.1 fail the Host rule; other local programs
// fail the token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::util {

// "127.0.0.1:<port>", the only Host a loopback server answers.
std::string loopback_host(std::uint16_t port);

// The Host names this server, byte for byte.
bool host_is_loopback_server(std::optional<std::string_view> host, std::uint16_t port);

// No Origin, or exactly the allowed one.
bool origin_allowed(std::optional<std::string_view> origin, std::string_view allowed_origin);

// A non-empty presented token equal to the expected one. Digests of equal length are compared in
// full, so timing tells nothing about the token, not even its length.
bool loopback_token_matches(std::optional<std::string_view> presented, std::string_view expected);

}  // namespace varnel::util
