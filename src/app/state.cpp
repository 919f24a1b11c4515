#include "app/state.hpp"

#include "relay/api.hpp"
#include "relay/endpoints.hpp"

namespace varnel::app {

std::shared_ptr<AppState> build_app_state_with(std::shared_ptr<const relay::Endpoints> endpoints,
                                               std::shared_ptr<util::HttpClient> api_client) {
    auto state = std::make_shared<AppState>();
    state->endpoints = std::move(endpoints);
    state->api_client = std::move(api_client);
    return state;
}

std::shared_ptr<AppState> build_app_state() {
    auto client = relay::build_relay_http_client();
    auto endpoints = std::make_shared<const relay::Endpoints>(relay::load_endpoints_at_startup());
    return build_app_state_with(std::move(endpoints), std::move(client));
}

std::shared_ptr<platform::EmbeddedViewHost> embedded_view_host(const AppState& state) {
    std::lock_guard guard(state.embedded_view_host_lock);
    return state.embedded_view_host;
}

void install_embedded_view_host(AppState& state, std::shared_ptr<platform::EmbeddedViewHost> host) {
    std::lock_guard guard(state.embedded_view_host_lock);
    state.embedded_view_host = std::move(host);
}

relay::SecureStorageMode current_secure_storage_mode(const AppState& state) {
    std::lock_guard guard(state.secure_storage_mode_lock);
    return state.secure_storage_mode;
}

}  // namespace varnel::app
