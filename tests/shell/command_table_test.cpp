// The executable's whole command registry against the table of the commands the back end answers.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/commands_core.hpp"
#include "command_table.hpp"
#include "shell/commands.hpp"

namespace varnel::shell {
namespace {

using app::Runs;

// The 89 commands; "now" for the three that run at once on the main thread.
const std::map<std::string, Runs>& command_table() {
    static const std::map<std::string, Runs> table = [] {
        std::map<std::string, Runs> names;
        for (const char* name : {"get_endpoints", "set_endpoints", "restart_application"}) {
            names[name] = Runs::now;
        }
        for (const char* name :
             {"focus_main_window", "set_tray_language", "application_update_target",
              "install_application_update",
              // account and session
              "restore_session", "refresh_session_user", "current_session", "password_login",
              "password_login_2fa", "logout", "start_desktop_login", "cancel_desktop_login",
              "poll_desktop_login", "load_public_settings", "load_secure_storage_settings",
              "update_secure_storage_mode",
              // keys and model catalogue
              "sync_keys", "list_key_groups", "list_import_models", "list_agent_models", "copy_api_key",
              "delete_api_key", "create_api_key", "update_api_key", "load_workspace_cache",
              "prepare_key_import", "finish_import", "cancel_key_import", "running_import_tools",
              "restart_import_tools",
              // local bridge
              "get_local_bridge_status", "test_agent_connection",
              // client configuration and model sync
              "detect_clients", "detect_desktop_version", "preview_client_config", "apply_client_configs",
              "list_config_backups", "restore_config_backup", "restore_official_login",
              "cleanup_duplicate_user_install", "sync_models_now", "set_model_sync_options",
              "get_model_sync_status",
              // Codex history
              "sync_codex_history", "inspect_codex_history", "restore_codex_history_backup",
              "prune_codex_history_backups", "save_codex_history_settings", "codex_desktop_running",
              // purify and tool actions
              "scan_environment_purify", "purify_environment", "reset_codex_environment",
              "undo_codex_environment_reset", "plan_tool_action", "run_tool_action", "cancel_tool_action",
              "plan_tool_launch", "launch_tool", "inspect_working_directory",
              // purchases, studio and embedded pages
              "create_recharge_order", "get_recharge_order_status", "cancel_recharge_order",
              "load_payment_checkout", "redeem_code", "generate_studio_image", "edit_studio_image",
              "submit_studio_image_task", "get_studio_image_task", "list_studio_models",
              "list_studio_video_models", "get_embedded_purchase_url", "open_online_shop",
              "layout_online_shop", "hide_online_shop", "close_online_shop", "reload_online_shop",
              "open_online_usage", "layout_online_usage", "hide_online_usage", "close_online_usage",
              "reload_online_usage", "open_online_studio", "layout_online_studio", "hide_online_studio",
              "close_online_studio", "reload_online_studio"}) {
            names[name] = Runs::task;
        }
        return names;
    }();
    return table;
}

class NoShell final : public ShellControl {
public:
    bool focus_main_window() override { return false; }
    void set_tray_tooltip(const std::string&) override {}
    void request_restart() override {}
    const updater::UpdaterConfig& updater_config() const override { return updater_; }

private:
    updater::UpdaterConfig updater_;
};

TEST(CommandTable, RegistersOnlyTableCommandsWithTheirRunMode) {
    ASSERT_EQ(command_table().size(), 89u);

    // Registered the way the program does it.
    app::CommandRegistry registry;
    app::register_app_commands(registry, app::CommandContexts{});
    register_shell_commands(registry, std::make_shared<NoShell>());
    register_subsystem_commands(registry);

    const auto names = registry.names();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto listed = command_table().find(name);
        ASSERT_NE(listed, command_table().end()) << "registered but not a command of the table";
        EXPECT_EQ(registry.find(name)->runs, listed->second);
    }
    // The application core's own commands are all there; the rest arrive with their subsystems
    // and until then answer "Command {name} not found".
    for (const char* name :
         {"get_endpoints", "set_endpoints", "restart_application", "focus_main_window", "set_tray_language",
          "application_update_target", "install_application_update"}) {
        EXPECT_NE(registry.find(name), nullptr) << name;
    }
    EXPECT_EQ(registry.find("clear_environment_variables"), nullptr);
}

}  // namespace
}  // namespace varnel::shell
