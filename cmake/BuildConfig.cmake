# The relay's built-in addresses and the update key. Overridable at configure time; nothing
# else in the tree names them. The scheme and the paths of the default URLs are fixed; only the
# hosts and the shop page vary.
set(VARNEL_RELAY_HOST "corvane.example" CACHE STRING "The relay's built-in host name (lower case)")
# Base URLs on these two earlier relay hosts are moved to the built-in host.
set(VARNEL_LEGACY_RELAY_HOST_A "gateway.morvane.example" CACHE STRING "First legacy relay host")
set(VARNEL_LEGACY_RELAY_HOST_B "apis.morvane.example" CACHE STRING "Second legacy relay host")
set(VARNEL_PURCHASE_URL "https://shop.corvane.example/topup" CACHE STRING "The maker's payment shop page")
set(VARNEL_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the update feed (base64)")
set(VARNEL_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/relay/build_config_values.hpp @ONLY)
