#pragma once

// The route registry `local-bridge-routes.json`: which loopback routes exist and the port the
// bridge prefers when they are restored. Written atomically, read under a size limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "local_bridge/state.hpp"

namespace varnel::bridge {

inline constexpr std::uintmax_t max_registry_bytes = 1'048'576;
inline constexpr std::size_t max_registry_routes = 128;
inline constexpr std::uint16_t min_registry_port = 8000;
inline constexpr std::uint16_t max_registry_port = 8999;

struct Registry {
    std::uint32_t version = 1;
    std::uint16_t port = 0;
    std::vector<RouteRecord> routes;
};

// local-bridge-routes.json in the application-data folder.
std::filesystem::path bridge_registry_path();

// None when the file does not exist (or cannot even be looked at); one that is not a regular file
// is set aside as "{name}.unreadable-{time}" and counts as none.
base::Result<std::optional<Registry>> load_bridge_registry();
base::Status save_bridge_registry(const Registry& registry);

// The same, at a given path.
base::Result<std::optional<Registry>> load_bridge_registry_from(const std::filesystem::path& path);
base::Status save_bridge_registry_to(const std::filesystem::path& path, const Registry& registry);

// The file text: two-space indentation, members in their record order, no final newline.
std::string write_registry_text(const Registry& registry);
// Parses and checks a file's text with the load's messages.
base::Result<Registry> read_registry_text(std::string_view text);

// Removes every record whose id is one of `ids`; the others keep their order.
void remove_registry_route(std::vector<RouteRecord>& routes, const std::vector<std::string>& ids);

// Only the relay's HTTPS "/v1" gateway may be an upstream.
base::Status check_bridge_upstream_base(std::string_view url);
base::Status check_bridge_upstream_base(std::string_view url, const UpstreamRule& rule);

// The given protocol, or "openai_responses".
std::string default_route_protocol(const std::optional<std::string>& protocol);

}  // namespace varnel::bridge
