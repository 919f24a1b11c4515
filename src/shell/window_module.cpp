#include "shell/window_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "util/file_io.hpp"

namespace varnel::shell {

namespace {

constexpr const char* module_file_name = "varnelai-gui.so";

std::string load_error(const std::filesystem::path& file, const std::string& reason) {
    return fmt::format(
        "the window module {} cannot be used ({}); start with --headless to run without a window",
        file.string(), reason);
}

}  // namespace

std::filesystem::path WindowModule::default_path() {
    char buffer[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (size <= 0) {
        return module_file_name;
    }
    const std::filesystem::path executable(std::string(buffer, static_cast<std::size_t>(size)));
    return executable.parent_path() / module_file_name;
}

std::variant<WindowModule, std::string> WindowModule::load(const std::filesystem::path& file) {
    // A bare name would send dlopen() searching the library path; only this file will do.
    const std::filesystem::path path = file.is_absolute() ? file : std::filesystem::absolute(file);
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        return load_error(path, reason != nullptr ? reason : "dlopen failed");
    }
    using EntryFunction = const WindowModuleEntry* (*)();
    auto entry_function = reinterpret_cast<EntryFunction>(::dlsym(handle, window_module_entry_symbol));
    const WindowModuleEntry* entry = entry_function != nullptr ? entry_function() : nullptr;
    if (entry == nullptr) {
        ::dlclose(handle);
        return load_error(path, "it is not a window module of this program");
    }
    if (entry->interface_version != window_module_interface_version) {
        const int version = entry->interface_version;
        ::dlclose(handle);
        return load_error(path, fmt::format("it was built for interface {}, this program needs {}", version,
                                            window_module_interface_version));
    }
    return WindowModule(entry);
}

bool WindowModule::init_gtk() const {
    return entry_->init_gtk();
}

std::unique_ptr<WindowHost> WindowModule::make_window_host(GtkWindowConfig config) const {
    // The web view keeps cookies of the relay's pages here: our folders are private, and
    // WebKit would make the missing ones readable by everyone.
    for (const auto* dir : {&config.data_dir, &config.cache_dir, &config.icon_dir}) {
        (void)util::create_private_dir(*dir);
    }
    return entry_->make_window_host(std::move(config));
}

}  // namespace varnel::shell
