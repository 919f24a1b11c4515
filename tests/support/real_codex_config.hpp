#pragma once

// config.toml as the real Codex CLI loads and writes it: the MCP server tests add through the CLI,
// and what the file holds of it. Needs toml++ linked to the test program.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "support/codex_cli.hpp"

namespace varnel::testing {

// `codex mcp add docs-server -- /usr/bin/true`.
inline const std::vector<std::string> add_docs_server = {"mcp", "add", "docs-server", "--", "/usr/bin/true"};

// The docs-server table of `config`, or none when it has none or is no TOML.
inline std::optional<toml::table> docs_server_in(const std::filesystem::path& config) {
    toml::table parsed;
    try {
        parsed = toml::parse_file(config.string());
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    const toml::table* server = parsed["mcp_servers"]["docs-server"].as_table();
    return server != nullptr ? std::optional(*server) : std::nullopt;
}

// Whether `config` holds the server the CLI was asked to add.
inline bool holds_docs_server(const std::filesystem::path& config) {
    const std::optional<toml::table> server = docs_server_in(config);
    return server && (*server)["command"].value<std::string>() == "/usr/bin/true";
}

// `config` with `server` as its docs-server.
inline toml::table with_docs_server(toml::table config, const toml::table& server) {
    if (!config.contains("mcp_servers")) config.insert("mcp_servers", toml::table{});
    config["mcp_servers"].as_table()->insert_or_assign("docs-server", server);
    return config;
}

// Gives every provider of `config` that has none a name (its id), written under its header: the CLI
// refuses to load a file with an unnamed provider, whatever it is asked to do.
inline void name_every_provider(const std::filesystem::path& config) {
    const toml::table parsed = toml::parse_file(config.string());
    std::ifstream in(config);
    std::ostringstream named;
    for (std::string line; std::getline(in, line);) {
        named << line << "\n";
        const std::string prefix = "[model_providers.";
        if (!line.starts_with(prefix) || !line.ends_with("]")) continue;
        const std::string id = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        const toml::table* provider = parsed["model_providers"][id].as_table();
        if (provider != nullptr && !provider->contains("name")) named << "name = \"" << id << "\"\n";
    }
    in.close();
    std::ofstream(config, std::ios::trunc) << named.str();
}

}  // namespace varnel::testing
