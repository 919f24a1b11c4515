#pragma once

#include <memory>

#include "shell/gui/module_interface.hpp"

namespace varnel::shell {

// The main window is built, and its page loaded, when it is first shown: a process started
// hidden runs no web view until then. Needs init_gtk() to have succeeded on this (the main) thread.
std::unique_ptr<WindowHost> make_gtk_window_host(GtkWindowConfig config);

// gtk_init_check(): false when there is no usable display.
bool init_gtk();

}  // namespace varnel::shell
