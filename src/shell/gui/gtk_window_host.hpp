#pragma once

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
    // Where the web view keeps its data (local storage, cookies) and its caches.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Where the tray and window icon image is written.
    std::filesystem::path icon_dir;
    // Called on the main thread whenever a page starts or finishes loading.
    std::function<void()> on_page_load;
    // Called on the main thread after the window changed its size or its maximised state.
    std::function<void()> on_resized;
    // Opens an address in the system browser (new windows that the page asks for).
    std::function<void(const std::string& url)> open_external;
};

// Needs gtk_init_check() to have succeeded on this (the main) thread.
std::unique_ptr<WindowHost> make_gtk_window_host(GtkWindowConfig config);

// gtk_init_check(): false when there is no usable display.
bool init_gtk();

}  // namespace varnel::shell
