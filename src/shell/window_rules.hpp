#pragma once

// What the main window does at start, on page loads, on later starts of the program and on the
// tray's menu. Each runs on the main thread with the window host in use.

#include <string>
#include <string_view>
#include <vector>

#include "shell/window_host.hpp"

namespace varnel::shell {

// At setup: hidden when the process was started with "--bridge-background", else unminimised,
// shown and focused.
void show_or_hide_at_start(WindowHost& window, const std::vector<std::string>& process_args);

// Every page load, started or finished: in background mode the window is hidden again.
void on_page_load(WindowHost& window, const std::vector<std::string>& process_args);

// A later start of the program handed its arguments over: without the background switch the
// window comes forward; with it nothing changes.
void on_second_start(WindowHost& window, const std::vector<std::string>& new_args);

enum class TrayAction { none, quit };

// "tray-show" brings the window forward (background mode too), "tray-quit" asks to end the
// program with exit code 0, any other id does nothing.
TrayAction on_tray_menu(WindowHost& window, std::string_view id);

// focus_main_window: false in background mode or without a window; otherwise the window is
// brought forward and the answer is true.
bool focus_main_window(WindowHost& window, const std::vector<std::string>& process_args);

}  // namespace varnel::shell
