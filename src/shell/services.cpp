#include "shell/services.hpp"

#include <array>
#include <future>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "platform/desktop_opener.hpp"
#include "shell/opener.hpp"
#include "util/home_folder.hpp"
#include "util/http_client.hpp"
#include "util/json_record.hpp"

namespace varnel::shell {

namespace {

constexpr std::array<std::string_view, 11> service_names = {
    "app_version",
    "home_folder",
    "open_url",
    "open_folder_dialog",
    "window_is_maximized",
    "window_minimize",
    "window_toggle_maximize",
    "window_close",
    "window_start_dragging",
    "updater_check",
    "updater_download_and_install",
};

app::Reply null_reply() {
    return app::Reply::resolve(nlohmann::ordered_json());
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", name);
}

ShellServices::ShellServices(ServiceContext context) : context_(std::move(context)) {}

bool ShellServices::is_plugin_name(std::string_view name) {
    return name.rfind("plugin:", 0) == 0;
}

bool ShellServices::is_shell_name(std::string_view name) {
    if (is_plugin_name(name)) {
        return true;
    }
    for (auto known : service_names) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

void ShellServices::register_commands(app::CommandRegistry& registry) {
    using app::Runs;
    registry.add("app_version", Runs::task, [this](const app::Invocation&) { return version(); });
    registry.add("home_folder", Runs::task, [](const app::Invocation&) { return home_folder(); });
    registry.add("open_url", Runs::task, [this](const app::Invocation& call) { return open_address(call); });
    registry.add("open_folder_dialog", Runs::task,
                 [this](const app::Invocation& call) { return choose_folder(call); });
    registry.add("window_is_maximized", Runs::now,
                 [this](const app::Invocation&) { return window_is_maximized(); });
    registry.add("window_minimize", Runs::now,
                 [this](const app::Invocation&) { return window_action(&WindowHost::minimize); });
    registry.add("window_toggle_maximize", Runs::now,
                 [this](const app::Invocation&) { return window_action(&WindowHost::toggle_maximize); });
    registry.add("window_close", Runs::now,
                 [this](const app::Invocation&) { return window_action(&WindowHost::hide_main_window); });
    registry.add("window_start_dragging", Runs::now,
                 [this](const app::Invocation&) { return window_action(&WindowHost::start_dragging); });
    registry.add("updater_check", Runs::task, [this](const app::Invocation&) { return check_for_update(); });
    registry.add("updater_download_and_install", Runs::task,
                 [this](const app::Invocation& call) { return download_and_install(call); });
}

app::Reply ShellServices::version() const {
    return app::Reply::resolve(nlohmann::ordered_json(context_.version));
}

app::Reply ShellServices::home_folder() {
    return app::Reply::resolve(util::json_or_null(util::shown_home_folder()));
}

app::Reply ShellServices::open_address(const app::Invocation& call) const {
    auto url = call.args().text("url");
    if (!url) {
        return url.reply();
    }
    base::Result<void, OpenFailure> opened = open_url(*url, own_environment());
    if (opened) return null_reply();
    if (opened.error().refused) return app::Reply::refuse(opened.error().message);
    // A failed hand-off is a record with its stage, so the page offers the address instead.
    return app::Reply::reject(platform::opener_failure(opened.error().message));
}

// The dialog belongs to the main thread; this task waits for its answer.
app::Reply ShellServices::choose_folder(const app::Invocation& call) const {
    auto title = call.args().optional_text("title");
    auto default_path = call.args().optional_text("defaultPath");
    if (!title || !default_path) {
        return !title ? title.reply() : default_path.reply();
    }
    FolderDialogOptions options{title->value_or(""), *default_path, true};
    auto chosen = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = chosen->get_future();
    context_.loop->post([this, options, chosen] {
        context_.window->choose_folder(
            options, [chosen](std::optional<std::string> folder) { chosen->set_value(folder); });
    });
    const auto folder = answer.get();
    return app::Reply::resolve(util::json_or_null(folder));
}

app::Reply ShellServices::window_is_maximized() const {
    const WindowHost* window = context_.window;
    return app::Reply::resolve(nlohmann::ordered_json(window->has_main_window() && window->is_maximized()));
}

app::Reply ShellServices::window_action(void (WindowHost::*action)()) const {
    WindowHost* window = context_.window;
    if (window->has_main_window()) {
        (window->*action)();
    }
    return null_reply();
}

app::Reply ShellServices::check_for_update() {
    auto offer = updater::check_for_update(*context_.http, context_.updater);
    if (!offer) {
        return app::Reply::refuse(offer.error().message);
    }
    std::lock_guard guard(update_lock_);
    found_update_ = *offer;
    if (!found_update_) {
        return null_reply();
    }
    nlohmann::ordered_json update = {
        {"version", found_update_->version},
        {"currentVersion", context_.updater.current_version},
        {"body", util::json_or_null(found_update_->notes)},
        {"date", util::json_or_null(found_update_->date)},
    };
    return app::Reply::resolve(std::move(update));
}

app::Reply ShellServices::download_and_install(const app::Invocation& call) {
    auto events = call.channel("onEvent");
    if (!events) {
        return events.reply();
    }
    app::Channel& channel = *events;
    std::optional<updater::UpdateOffer> offer;
    {
        std::lock_guard guard(update_lock_);
        offer = found_update_;
    }
    if (!offer) {
        return app::Reply::refuse("no update was found by the last check");
    }
    bool started = false;
    auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        if (!started) {
            started = true;
            channel.send({{"event", "Started"}, {"data", {{"contentLength", util::json_or_null(total)}}}});
        }
        channel.send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    auto package = updater::download_update(*context_.http, context_.updater, *offer, progress);
    if (!package) {
        return app::Reply::refuse(package.error().message);
    }
    channel.send({{"event", "Finished"}});
    auto installed = updater::install_update(*package, context_.updater.executable);
    if (!installed) {
        return app::Reply::refuse(installed.error().message);
    }
    // The restart waits a moment, so this answer reaches the page first.
    if (context_.restart) {
        context_.restart();
    }
    return null_reply();
}

}  // namespace varnel::shell
