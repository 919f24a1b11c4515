#pragma once

// A program state for tests whose relay answers on loopback.

#include <chrono>
#include <memory>
#include <utility>

#include "app/state.hpp"
#include "relay/endpoints.hpp"
#include "util/http_client.hpp"

namespace varnel::testing {

// A state whose relay is where `endpoints` point (the test's own relay), reached without a proxy;
// every request gives up after `timeout`.
inline std::shared_ptr<app::AppState> loopback_state(
    relay::Endpoints endpoints, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    util::HttpClientOptions options;
    options.proxy = util::ProxyMode::none;
    options.total_timeout = timeout;
    return app::build_app_state_with(std::make_shared<const relay::Endpoints>(std::move(endpoints)),
                                     std::make_shared<util::HttpClient>(options));
}

}  // namespace varnel::testing
