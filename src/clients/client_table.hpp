#pragma once

// The supported clients, one row each: every caller that needs to know what a client is looks it
// up here. A new client is a row and, when the program configures it, a configurator.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_ids.hpp"
#include "base/errors.hpp"
#include "clients/configurator.hpp"
#include "clients/install_search.hpp"

namespace varnel::clients {

// What the tool actions offer for a client: the plan's command text and the vendor's page.
struct ToolEntry {
    std::string_view install_preview;
    std::string_view download_page;
};

struct ClientRow {
    std::string_view id;
    std::string_view name;
    // Clients that share configuration files share a group; a client alone is its own group.
    std::string_view config_group;
    // The client's configurator; none for a client the program does not configure.
    const DesktopConfigurator& (*configurator)() = nullptr;
    // What identifies its installs; none for a client that is not searched for.
    InstallPattern (*install_pattern)() = nullptr;
    // The folders that hold its files, named from the environment alone (nothing is looked at).
    std::vector<std::filesystem::path> (*folders)() = nullptr;
    std::optional<ToolEntry> tool;
};

std::span<const ClientRow> client_table();

// The row of the id, compared exactly; none for an unknown id.
const ClientRow* find_client_row(std::string_view client_id);

// "Unknown agent" for an unknown id.
std::string client_display_name(std::string_view client_id);

// Any id without a configurator fails with "client is not supported: {id}".
base::Result<const DesktopConfigurator*> configurator_for_client(std::string_view client_id);

// The client has a configurator: the program configures, backs up and restores it.
bool is_configured_client(std::string_view client_id);

// The ids of the clients with a configurator, in the table's order.
std::vector<std::string> configured_client_ids();

// The row's group; any unknown id is "standalone".
std::string client_config_group(std::string_view client_id);

// Both ids are known clients of one configuration group (an unknown id shares none).
bool share_config_group(std::string_view first, std::string_view second);

}  // namespace varnel::clients
