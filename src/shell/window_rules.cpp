#include "shell/window_rules.hpp"

#include "app/startup.hpp"

namespace varnel::shell {

namespace {

void bring_forward(WindowHost& window) {
    if (window.has_main_window()) {
        window.show_main_window();
    }
}

}  // namespace

void show_or_hide_at_start(WindowHost& window, const std::vector<std::string>& process_args) {
    if (app::is_bridge_background(process_args)) {
        window.hide_main_window();
    } else {
        bring_forward(window);
    }
}

void on_page_load(WindowHost& window, const std::vector<std::string>& process_args) {
    if (app::is_bridge_background(process_args)) {
        window.hide_main_window();
    }
}

void on_second_start(WindowHost& window, const std::vector<std::string>& new_args) {
    if (!app::is_bridge_background(new_args)) {
        bring_forward(window);
    }
}

TrayAction on_tray_menu(WindowHost& window, std::string_view id) {
    if (id == "tray-show") {
        bring_forward(window);
    } else if (id == "tray-quit") {
        return TrayAction::quit;
    }
    return TrayAction::none;
}

bool focus_main_window(WindowHost& window, const std::vector<std::string>& process_args) {
    if (app::is_bridge_background(process_args) || !window.has_main_window()) {
        return false;
    }
    window.show_main_window();
    return true;
}

}  // namespace varnel::shell
