#include "shell/gui/gtk_window_host.hpp"
#include "shell/gui/module_interface.hpp"

namespace {

const varnel::shell::WindowModuleEntry entry{
    varnel::shell::window_module_interface_version,
    varnel::shell::init_gtk,
    varnel::shell::make_gtk_window_host,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const varnel::shell::WindowModuleEntry*
varnel_window_module_entry() {
    return &entry;
}
