#include "shell/commands.hpp"

#include "app/contexts.hpp"
#include "app/state.hpp"
#include "updater/installation.hpp"

namespace varnel::shell {

std::string normalize_tray_language(std::string_view language) {
    if (language == "en" || language == "zh-CN" || language == "zh-TW") {
        return std::string(language);
    }
    return "en";
}

std::string tray_tooltip(std::string_view language) {
    return language == "en" ? "Varnel AI" : "VarnelAI";
}

void register_shell_commands(app::CommandRegistry& registry, std::shared_ptr<ShellControl> shell) {
    registry.add("focus_main_window", app::Runs::task, [shell](const app::Invocation&) {
        return app::Reply::resolve(nlohmann::ordered_json(shell->focus_main_window()));
    });

    registry.add("set_tray_language", app::Runs::task, [shell](const app::Invocation& call) {
        auto language = call.args().text("language");
        if (!language) {
            return language.reply();
        }
        const std::string normalized = normalize_tray_language(*language);
        shell->set_tray_tooltip(tray_tooltip(normalized));
        return app::Reply::resolve(nlohmann::ordered_json(normalized));
    });

    registry.add("restart_application", app::Runs::now, [shell](const app::Invocation&) {
        shell->request_restart();
        return app::Reply::resolve(nlohmann::ordered_json());
    });

    registry.add("application_update_target", app::Runs::task, [shell](const app::Invocation&) {
        return app::Reply::resolve(
            nlohmann::ordered_json(updater::update_target_info(shell->updater_config())));
    });

    registry.add("install_application_update", app::Runs::task, [shell](const app::Invocation& call) {
        const std::function<base::Result<updater::InstallApplicationUpdateRequest>(const nlohmann::json&)>
            reader = updater::read_install_request;
        auto request =
            call.args().optional_record<updater::InstallApplicationUpdateRequest>("request", reader);
        if (!request) {
            return request.reply();
        }
        return app::reply_from(updater::install_application_update(app::updater_context(call.state()),
                                                                   *request, shell->updater_config(),
                                                                   [shell] { shell->request_restart(); }));
    });
}

}  // namespace varnel::shell
