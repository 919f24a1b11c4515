#pragma once

// What the window module (varnelai-gui.so) and the program agree on. The module holds everything
// that needs GTK, WebKitGTK or the tray library, so that a process without a window never maps
// them; this header includes none of them.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/window_host.hpp"

namespace varnel::shell {

struct GtkWindowConfig {
    std::string title = "VarnelAI";
    int width = 1180;
    int height = 760;
    int min_width = 960;
    int min_height = 640;
    // The page server's origin and token; the token reaches only pages of that origin.
    std::string origin;
    std::string token;
    // Where the web view keeps its data (local storage, cookies) and its caches. The program
    // creates these folders, private, before it asks the module for a window.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Where the tray and window icon image is written (also created by the program).
    std::filesystem::path icon_dir;
    // Called on the main thread whenever a page starts or finishes loading.
    std::function<void()> on_page_load;
    // Called on the main thread after the window changed its size or its maximised state.
    std::function<void()> on_resized;
    // Opens an address in the system browser (new windows that the page asks for).
    std::function<void(const std::string& url)> open_external;
};

// Raised whenever this header changes in a way the other side would misread: a module built
// against another version of it is refused rather than called.
inline constexpr int window_module_interface_version = 2;

// The module's one exported symbol returns this table.
struct WindowModuleEntry {
    int interface_version;
    // gtk_init_check(): false when there is no usable display.
    bool (*init_gtk)();
    // The main window and tray; needs init_gtk() to have succeeded on this (the main) thread.
    std::unique_ptr<WindowHost> (*make_window_host)(GtkWindowConfig config);
};

inline constexpr const char* window_module_entry_symbol = "varnel_window_module_entry";

}  // namespace varnel::shell

extern "C" const varnel::shell::WindowModuleEntry* varnel_window_module_entry();
