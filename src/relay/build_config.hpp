#pragma once

// The relay's built-in hosts and default URLs. They are configure-time values (cmake/BuildConfig.cmake);
// no other file spells them out.

#include <array>
#include <string_view>

#include "relay/build_config_values.hpp"

namespace varnel::relay::build_config {

inline constexpr std::string_view version = VARNEL_CFG_VERSION;

// The relay's own host, lower case.
inline constexpr std::string_view relay_host = VARNEL_CFG_RELAY_HOST;
// Earlier relay hosts; base URLs on them are moved to relay_host.
inline constexpr std::array<std::string_view, 2> legacy_relay_hosts = {VARNEL_CFG_LEGACY_RELAY_HOST_A,
                                                                       VARNEL_CFG_LEGACY_RELAY_HOST_B};

inline constexpr std::string_view api_base = VARNEL_CFG_API_BASE;                  // https://<host>/api/v1/
inline constexpr std::string_view gateway_base = VARNEL_CFG_GATEWAY_BASE;          // https://<host>/v1
inline constexpr std::string_view site_base = VARNEL_CFG_SITE_BASE;                // https://<host>
inline constexpr std::string_view desktop_auth_url = VARNEL_CFG_DESKTOP_AUTH_URL;  // <site>/desktop-auth
inline constexpr std::string_view purchase_url = VARNEL_CFG_PURCHASE_URL;          // the shop page
inline constexpr std::string_view payment_result_url =
    VARNEL_CFG_PAYMENT_RESULT_URL;  // <site>/payment/result
inline constexpr std::string_view update_endpoint =
    VARNEL_CFG_UPDATE_ENDPOINT;  // <host>/download/latest.json

// minisign public key of the update feed (base64); empty when the build has none.
inline constexpr std::string_view update_public_key = VARNEL_CFG_UPDATE_PUBKEY;

}  // namespace varnel::relay::build_config
