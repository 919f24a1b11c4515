#pragma once

// The shell's own services for the page, registered in the command registry like every command
// under these names (any "plugin:..." name is refused with "Command {name} not allowed by ACL"):
//
//   app_version                      -> the version text ("2.1.35")
//   home_folder                      -> the folder the program's messages show as "~", or null
//   open_url {url}                   -> null once xdg-open took the address; http, https, mailto
//                                       and tel addresses only, else rejected "Not allowed to
//                                       open url {url}"; an opener that fails rejects with a
//                                       command error whose stage is "open_browser"
//   open_folder_dialog {title?, defaultPath?}
//                                    -> the chosen folder, or null (always null without a window)
//   window_is_maximized              -> boolean
//   window_minimize, window_toggle_maximize, window_start_dragging
//                                    -> null
//   window_close                     -> null; the main window hides to the tray
//   updater_check                    -> null, or {version, currentVersion, body, date}
//   updater_download_and_install {onEvent: channel}
//                                    -> null once the release found by the last check is in
//                                       place (the program then restarts); the channel gets
//                                       {"event":"Started","data":{"contentLength":n|null}},
//                                       {"event":"Progress","data":{"chunkLength":n}} per piece
//                                       and {"event":"Finished"}
//
// The window services run at once on the main thread, which owns the window; the others are tasks
// on the command pool.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "app/commands.hpp"
#include "app/commands_dispatch.hpp"
#include "shell/main_loop.hpp"
#include "shell/window_host.hpp"
#include "updater/service.hpp"

namespace varnel::util {
class HttpClient;
}

namespace varnel::shell {

struct ServiceContext {
    MainLoop* loop = nullptr;
    WindowHost* window = nullptr;  // touched only on the main thread
    std::shared_ptr<app::EventSink> events;
    boost::asio::thread_pool* pool = nullptr;
    std::string version;
    updater::UpdaterConfig updater;
    std::shared_ptr<util::HttpClient> http;
    // Starts the program again (after an installed update).
    std::function<void()> restart;
};

class ShellServices {
public:
    explicit ShellServices(ServiceContext context);

    // Whether the name belongs to the shell rather than to the back end's commands.
    static bool is_shell_name(std::string_view name);
    // A "plugin:..." name, refused without running anything.
    static bool is_plugin_name(std::string_view name);

    // Adds every service to the registry; the services must outlive it.
    void register_commands(app::CommandRegistry& registry);

    // The window the window services act on; set on the main thread, read only there.
    void set_window(WindowHost* window) { context_.window = window; }

private:
    app::Reply version() const;
    static app::Reply home_folder();
    app::Reply open_address(const app::Invocation& call) const;
    app::Reply choose_folder(const app::Invocation& call) const;
    app::Reply window_is_maximized() const;
    app::Reply window_action(void (WindowHost::*action)()) const;
    app::Reply check_for_update();
    app::Reply download_and_install(const app::Invocation& call);

    ServiceContext context_;
    std::mutex update_lock_;
    std::optional<updater::UpdateOffer> found_update_;
};

// "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view name);

}  // namespace varnel::shell
