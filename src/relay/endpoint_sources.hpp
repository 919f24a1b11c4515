#pragma once

// Where the addresses in force come from, for a page that shows what a save changes.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "relay/endpoints.hpp"

namespace varnel::relay {

// The record in force with two members after it: `environment`, each field the environment set
// with its variable (a save leaves those in force), and `saved`, the file's record as the next
// start reads it before the overrides (null when the file cannot be read).
nlohmann::ordered_json get_endpoints_with_sources(const Endpoints& in_force,
                                                  const EndpointOverrides& overrides,
                                                  const base::Result<std::filesystem::path>& path);

}  // namespace varnel::relay
