#include "clients/client_table.hpp"

#include <array>

#include "clients/claude_configurator.hpp"
#include "clients/claude_paths.hpp"
#include "clients/codex_configurator.hpp"

namespace varnel::clients {
namespace {

std::vector<std::filesystem::path> claude_desktop_folders() {
    const std::optional<std::filesystem::path> root = claude_folders_root();
    if (!root) return {};
    return {*root / "Claude", *root / "Claude-3p"};
}

std::vector<std::filesystem::path> codex_folders() {
    return {codex_home_paths().home};
}

const std::array<ClientRow, 4> rows{{
    {client_id::claude_desktop, "Claude Desktop", client_id::claude_desktop, claude_desktop_configurator,
     claude_desktop_install_pattern, claude_desktop_folders,
     ToolEntry{"打开 Claude 官方下载页；完成安装后返回VarnelAI刷新检测", "https://claude.ai/download"}},
    {client_id::codex_desktop, "ChatGPT Desktop", "codex", codex_desktop_configurator,
     codex_desktop_install_pattern, codex_folders,
     ToolEntry{"打开 Codex 下载页；完成安装后返回VarnelAI刷新检测", "https://openai.com/codex/"}},
    {client_id::claude, "Claude Code", client_id::claude, nullptr, nullptr, nullptr, std::nullopt},
    {client_id::codex_cli, "Codex CLI", "codex", nullptr, nullptr, nullptr, std::nullopt},
}};

}  // namespace

std::span<const ClientRow> client_table() {
    return rows;
}

const ClientRow* find_client_row(std::string_view client_id) {
    for (const ClientRow& row : rows) {
        if (row.id == client_id) return &row;
    }
    return nullptr;
}

std::string client_display_name(std::string_view client_id) {
    const ClientRow* row = find_client_row(client_id);
    return row == nullptr ? std::string("Unknown agent") : std::string(row->name);
}

base::Result<const DesktopConfigurator*> configurator_for_client(std::string_view client_id) {
    const ClientRow* row = find_client_row(client_id);
    if (row == nullptr || row->configurator == nullptr) {
        return base::new_command_error(base::ErrorCode::configuration,
                                       "client is not supported: " + std::string(client_id));
    }
    return &row->configurator();
}

bool is_configured_client(std::string_view client_id) {
    const ClientRow* row = find_client_row(client_id);
    return row != nullptr && row->configurator != nullptr;
}

std::vector<std::string> configured_client_ids() {
    std::vector<std::string> ids;
    for (const ClientRow& row : rows) {
        if (row.configurator != nullptr) ids.emplace_back(row.id);
    }
    return ids;
}

std::string client_config_group(std::string_view client_id) {
    const ClientRow* row = find_client_row(client_id);
    return row == nullptr ? std::string("standalone") : std::string(row->config_group);
}

bool share_config_group(std::string_view first, std::string_view second) {
    const ClientRow* one = find_client_row(first);
    const ClientRow* other = find_client_row(second);
    return one != nullptr && other != nullptr && one->config_group == other->config_group;
}

}  // namespace varnel::clients
