#pragma once

// CC Switch's own names, as its files spell them: what the purify reads, removes and puts back
// there. Every file of the purify that reads CC Switch's files takes them from here.

#include <string_view>

namespace varnel::purify::cc_switch {

// CC Switch's folder in the home folder, and its files.
inline constexpr std::string_view home_folder = ".cc-switch";
inline constexpr std::string_view database_file = "cc-switch.db";
inline constexpr std::string_view settings_file = "settings.json";
inline constexpr std::string_view live_state_file = "live-state.json";

// The app type under which CC Switch keeps Claude Desktop's providers (also a member name of its
// settings files).
inline constexpr std::string_view app_type = "claude-desktop";

// Its tables, and the columns the purify reads or writes.
inline constexpr std::string_view providers_table = "providers";
inline constexpr std::string_view endpoints_table = "provider_endpoints";
inline constexpr std::string_view health_table = "provider_health";
inline constexpr std::string_view settings_table = "settings";

inline constexpr std::string_view id_column = "id";
inline constexpr std::string_view name_column = "name";
inline constexpr std::string_view app_type_column = "app_type";
inline constexpr std::string_view provider_id_column = "provider_id";
inline constexpr std::string_view key_column = "key";
inline constexpr std::string_view value_column = "value";
// Set on the one provider of each app CC Switch has made current.
inline constexpr std::string_view is_current_column = "is_current";

// Settings rows (and settings.json members) of Claude Desktop's.
inline constexpr std::string_view current_provider_key = "currentProviderClaudeDesktop";
inline constexpr std::string_view gateway_token_key = "claude_desktop_gateway_token";

// The name under which CC Switch registers its entry in Claude Desktop's library.
inline constexpr std::string_view library_entry_name = "CC Switch";

// The names its program runs under.
inline constexpr std::string_view program_names[] = {"cc-switch", "cc switch", "cc_switch", "ccswitch"};

// settings.json's map of shown apps, and live-state.json's map of apps.
inline constexpr std::string_view visible_apps_member = "visibleApps";
inline constexpr std::string_view live_state_apps_member = "apps";

}  // namespace varnel::purify::cc_switch
