#include "util/loopback_guard.hpp"

#include "util/crypto.hpp"

namespace varnel::util {

std::string loopback_host(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

bool host_is_loopback_server(std::optional<std::string_view> host, std::uint16_t port) {
    return host && *host == loopback_host(port);
}

bool origin_allowed(std::optional<std::string_view> origin, std::string_view allowed_origin) {
    return !origin || *origin == allowed_origin;
}

bool loopback_token_matches(std::optional<std::string_view> presented, std::string_view expected) {
    if (!presented) return false;
    const bool equal = constant_time_equal(sha256(*presented), sha256(expected));
    return equal && !presented->empty() && !expected.empty();
}

}  // namespace varnel::util
