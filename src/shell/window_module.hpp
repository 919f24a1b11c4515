#pragma once

// The window module (varnelai-gui.so beside the executable), loaded at run time only when this
// process is to have a window: headless and background processes without a display never map
// GTK, WebKitGTK or the tray library.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "shell/gui/module_interface.hpp"
#include "shell/window_host.hpp"

namespace varnel::shell {

class WindowModule {
public:
    // varnelai-gui.so in the folder of the running executable (/proc/self/exe).
    static std::filesystem::path default_path();

    // Loads the module and checks that it speaks this program's interface. The error says which
    // file could not be used and why. A loaded module stays loaded until the process ends.
    static std::variant<WindowModule, std::string> load(const std::filesystem::path& file);

    // gtk_init_check() inside the module: false when there is no usable display.
    bool init_gtk() const;

    // Creates the web view's and the icon's folders, private, then the module's window host.
    std::unique_ptr<WindowHost> make_window_host(GtkWindowConfig config) const;

private:
    explicit WindowModule(const WindowModuleEntry* entry) : entry_(entry) {}

    const WindowModuleEntry* entry_;
};

}  // namespace varnel::shell
