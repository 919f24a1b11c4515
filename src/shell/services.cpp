#include "shell/services.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "shell/opener.hpp"
#include "util/http_client.hpp"

namespace varnel::shell {

namespace {

constexpr std::array<std::string_view, 10> service_names = {
    "app_version",        "open_url",
    "open_folder_dialog", "window_is_maximized",
    "window_minimize",    "window_toggle_maximize",
    "window_close",       "window_start_dragging",
    "updater_check",      "updater_download_and_install",
};

app::Reply null_reply() {
    return app::Reply::resolve(nlohmann::ordered_json());
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
    return fmt::format("Command {} not allowed by ACL", name);
}

ShellServices::ShellServices(ServiceContext context) : context_(std::move(context)) {}

bool ShellServices::is_shell_name(std::string_view name) {
    if (name.rfind("plugin:", 0) == 0) {
        return true;
    }
    for (auto known : service_names) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

void ShellServices::invoke(app::CommandArgs args, app::Responder responder) {
    const std::string name = args.command();
    if (name == "app_version") {
        responder(app::Reply::resolve(nlohmann::ordered_json(context_.version)));
        return;
    }
    if (name == "open_url") {
        auto url = args.text("url");
        if (!url) {
            responder(url.reply());
            return;
        }
        boost::asio::post(*context_.pool, [url = *url, responder] {
            auto failure = open_url(url);
            responder(failure ? app::Reply::refuse(*failure) : null_reply());
        });
        return;
    }
    if (name == "open_folder_dialog") {
        auto title = args.optional_text("title");
        auto default_path = args.optional_text("defaultPath");
        if (!title || !default_path) {
            responder(!title ? title.reply() : default_path.reply());
            return;
        }
        FolderDialogOptions options{title->value_or(""), *default_path, true};
        context_.loop->post([this, options, responder] {
            context_.window->choose_folder(options, [responder](std::optional<std::string> chosen) {
                responder(
                    app::Reply::resolve(chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json()));
            });
        });
        return;
    }
    if (name.rfind("window_", 0) == 0 && is_shell_name(name)) {
        context_.loop->post([this, name, responder] {
            WindowHost* window = context_.window;
            if (name == "window_is_maximized") {
                responder(app::Reply::resolve(
                    nlohmann::ordered_json(window->has_main_window() && window->is_maximized())));
                return;
            }
            if (window->has_main_window()) {
                if (name == "window_minimize") {
                    window->minimize();
                } else if (name == "window_toggle_maximize") {
                    window->toggle_maximize();
                } else if (name == "window_close") {
                    window->hide_main_window();
                } else if (name == "window_start_dragging") {
                    window->start_dragging();
                }
            }
            responder(null_reply());
        });
        return;
    }
    if (name == "updater_check") {
        boost::asio::post(*context_.pool, [this, responder] { check_for_update(responder); });
        return;
    }
    if (name == "updater_download_and_install") {
        auto id = args.channel_id("onEvent");
        if (!id) {
            responder(id.reply());
            return;
        }
        app::Channel channel(context_.events, app::ChannelRef{{}, *id});
        boost::asio::post(*context_.pool,
                          [this, channel, responder] { download_and_install(channel, responder); });
        return;
    }
    responder(app::Reply::refuse(not_allowed_text(name)));
}

void ShellServices::check_for_update(app::Responder responder) {
    auto offer = app::check_for_update(*context_.http, context_.updater);
    if (!offer) {
        responder(app::Reply::refuse(offer.error().message));
        return;
    }
    std::lock_guard guard(update_lock_);
    found_update_ = *offer;
    if (!found_update_) {
        responder(null_reply());
        return;
    }
    nlohmann::ordered_json update = {
        {"version", found_update_->version},
        {"currentVersion", context_.updater.current_version},
        {"body",
         found_update_->notes ? nlohmann::ordered_json(*found_update_->notes) : nlohmann::ordered_json()},
        {"date",
         found_update_->date ? nlohmann::ordered_json(*found_update_->date) : nlohmann::ordered_json()},
    };
    responder(app::Reply::resolve(std::move(update)));
}

void ShellServices::download_and_install(app::Channel channel, app::Responder responder) {
    std::optional<app::UpdateOffer> offer;
    {
        std::lock_guard guard(update_lock_);
        offer = found_update_;
    }
    if (!offer) {
        responder(app::Reply::refuse("no update was found by the last check"));
        return;
    }
    bool started = false;
    auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        if (!started) {
            started = true;
            channel.send(
                {{"event", "Started"},
                 {"data",
                  {{"contentLength", total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json()}}}});
        }
        channel.send({{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
    auto package = app::download_update(*context_.http, context_.updater, *offer, progress);
    if (!package) {
        responder(app::Reply::refuse(package.error().message));
        return;
    }
    channel.send({{"event", "Finished"}});
    auto installed = app::install_update(*package, context_.updater.executable);
    if (!installed) {
        responder(app::Reply::refuse(installed.error().message));
        return;
    }
    responder(null_reply());
    if (context_.restart) {
        context_.restart();
    }
}

}  // namespace varnel::shell
