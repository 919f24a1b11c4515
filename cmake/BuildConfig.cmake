# The relay's built-in addresses and the update key. Overridable at configure time; nothing
# else in the tree names them.
set(VARNEL_RELAY_HOST "corvane.example" CACHE STRING "The relay's built-in host name")
set(VARNEL_API_BASE "https://api.corvane.example/api/v1" CACHE STRING "Default API base")
set(VARNEL_API_BASE_FALLBACK "https://api-backup.corvane.example/api/v1" CACHE STRING "Fallback API base")
set(VARNEL_GATEWAY_BASE "https://gateway.corvane.example" CACHE STRING "Default model gateway base")
set(VARNEL_SITE_BASE "https://www.corvane.example" CACHE STRING "Default site base")
set(VARNEL_UPDATE_ENDPOINT "https://update.corvane.example/download/latest.json" CACHE STRING "Update manifest")
set(VARNEL_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the update feed (base64)")
set(VARNEL_VERSION "${PROJECT_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/app/build_config_values.hpp @ONLY)
