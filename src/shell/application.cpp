#include "shell/application.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <glib.h>
#include <boost/asio/thread_pool.hpp>

#include "app/commands_core.hpp"
#include "app/commands_dispatch.hpp"
#include "app/startup_context.hpp"
#include "app/state.hpp"
#include "platform/program_start.hpp"
#include "relay/local_store.hpp"
#include "shell/commands.hpp"
#include "shell/event_hub.hpp"
#include "shell/main_loop.hpp"
#include "shell/main_thread_view_host.hpp"
#include "shell/opener.hpp"
#include "shell/page_server.hpp"
#include "shell/services.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_host.hpp"
#include "shell/window_module.hpp"
#include "shell/window_rules.hpp"
#include "updater/installation.hpp"
#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::shell {

namespace {

constexpr const char* fatal_message = "error while running VarnelAI";
constexpr const char* page_port_file = ".page-server-port";
// Commands mostly wait on the network and never on each other, so a few workers keep several in
// flight; every idle one is a thread the background process carries for as long as it runs.
constexpr int command_threads = 4;
constexpr guint restart_delay_ms = 300;

[[noreturn]] void fatal(const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", fatal_message, detail.c_str());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// The program ends without running anything of its own: its tasks, the bridge and open files
// end with the process.
[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

std::filesystem::path own_executable() {
    char buffer[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (size <= 0) {
        return {};
    }
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(size)));
}

std::string current_dir() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

std::uint16_t remembered_port(const std::filesystem::path& file) {
    base::Result<std::optional<std::string>> text = util::read_own_record(file, 64);
    if (!text || !*text) return 0;
    std::istringstream in(**text);
    unsigned port = 0;
    if (in >> port && port > 1024 && port <= 65535) {
        return static_cast<std::uint16_t>(port);
    }
    return 0;
}

// Private, like every file of the web view's folder, and never left half-written.
void remember_port(const std::filesystem::path& file, std::uint16_t port) {
    struct stat info {};
    const bool is_private = ::stat(file.c_str(), &info) == 0 && (info.st_mode & 07777) == 0600;
    if (remembered_port(file) == port && is_private) {
        return;
    }
    (void)util::create_private_dir(file.parent_path());
    (void)util::atomic_write_with_mode(file, std::to_string(port), 0600);
}

class ShellRuntime final : public ShellControl, public std::enable_shared_from_this<ShellRuntime> {
public:
    // No window module means headless.
    ShellRuntime(RunOptions options, app::ApplicationContext context,
                 std::optional<WindowModule> window_module)
        : options_(std::move(options)),
          context_(std::move(context)),
          window_module_(std::move(window_module)),
          executable_(own_executable()),
          pool_(command_threads) {
        updater_.endpoint = context_.updater.endpoint;
        updater_.public_key = context_.updater.public_key;
        updater_.current_version = context_.version;
        updater_.target = updater::update_target_key();
        updater_.executable = executable_;
    }

    int run(std::unique_ptr<SingleInstance> instance) {
        instance_ = std::move(instance);
        setup();
        auto self = shared_from_this();
        instance_->listen([self](SecondStart start) {
            self->loop_.post(
                [self, start = std::move(start)] { on_second_start(*self->window_, start.args); });
        });
        loop_.run();
        end_process(0);
    }

    bool focus_main_window() override {
        return loop_.call([this] { return shell::focus_main_window(*window_, options_.args); });
    }

    void set_tray_tooltip(const std::string& text) override {
        loop_.post([this, text] { window_->set_tray_tooltip(text); });
    }

    void request_restart() override {
        // A moment's delay lets the answer that asked for it reach the page first.
        loop_.post([this] {
            g_timeout_add(
                restart_delay_ms,
                [](gpointer data) -> gboolean {
                    static_cast<ShellRuntime*>(data)->restart();
                    return G_SOURCE_REMOVE;
                },
                this);
        });
    }

    const updater::UpdaterConfig& updater_config() const override { return updater_; }

private:
    void setup() {
        // A failure is already reported; the start goes on.
        (void)app::migrate_legacy_app_data(relay::app_data_dir());
        app::remove_interrupted_writes(app::own_data_folders());
        app::recover_client_files();
        state_ = app::build_app_state();
        state_->history_worker_command = options_.history_worker_command;
        const relay::SecureStorageMode mode = app::read_startup_storage_mode();
        {
            std::lock_guard guard(state_->secure_storage_mode_lock);
            state_->secure_storage_mode = mode;
        }

        hub_ = std::make_shared<EventHub>();
        window_ = std::make_unique<HeadlessWindowHost>();
        ServiceContext services;
        services.loop = &loop_;
        services.window = window_.get();
        services.events = hub_;
        services.pool = &pool_;
        services.version = context_.version;
        services.updater = updater_;
        services.http = state_->api_client;
        services.restart = [this] { request_restart(); };
        services_ = std::make_unique<ShellServices>(std::move(services));

        auto registry = std::make_shared<app::CommandRegistry>();
        app::register_app_commands(*registry, app::CommandContexts{});
        register_shell_commands(*registry, shared_from_this());
        services_->register_commands(*registry);
        if (options_.register_commands) {
            options_.register_commands(*registry);
        }
        dispatcher_ = std::make_unique<app::CommandDispatcher>(
            registry, state_, hub_, pool_,
            [this](std::function<void()> work) { loop_.post(std::move(work)); });
        start_page_server();

        if (window_module_) {
            GtkWindowConfig config;
            config.title = context_.window.title;
            config.width = context_.window.width;
            config.height = context_.window.height;
            config.min_width = context_.window.min_width;
            config.min_height = context_.window.min_height;
            config.origin = page_server_->origin();
            config.token = token_;
            config.data_dir = app::webview_storage_dir();
            config.cache_dir = app::webview_data_dir() / "webkit";
            config.icon_dir = app::webview_data_dir() / "icons";
            config.on_page_load = [this] { on_page_load(*window_, options_.args); };
            config.on_resized = [this] { hub_->emit("window://resized", nlohmann::ordered_json()); };
            // Called on the main thread, which must not wait for the opener.
            config.open_external = [hub = hub_](const std::string& url) {
                std::thread([hub, url] { open_url_for_page(url, own_environment(), *hub); }).detach();
            };
            window_ = window_module_->make_window_host(std::move(config));
            window_->load(page_server_->origin() + "/" + context_.window.page);
            // The relay's pages get child views over the window; without one the refusing host
            // that the state starts with stays.
            if (auto child_views = window_->child_views()) {
                app::install_embedded_view_host(
                    *state_, std::make_shared<MainThreadViewHost>(loop_, std::move(child_views)));
            }
        }
        services_->set_window(window_.get());

        show_or_hide_at_start(*window_, options_.args);

        app::start_startup_task(state_, options_.startup_hooks, pool_.get_executor());

        auto self = shared_from_this();
        if (!window_->build_tray([self](const std::string& id) { self->on_tray_menu(id); })) {
            fatal("failed to build the tray icon");
        }

        if (!window_module_) {
            std::fprintf(stdout, "%s\n", headless_line(page_server_->port(), token_).c_str());
            std::fflush(stdout);
        }
    }

    void start_page_server() {
        auto token = new_page_token();
        if (!token) {
            fatal("no random source for the page token");
        }
        token_ = *token;

        PageServerConfig config;
        config.files = options_.ui_files;
        config.token = token_;
        config.frame_origins = context_.frame_origins;
        config.events = hub_;
        config.invoke = [this](app::CommandArgs args, app::Responder responder) {
            invoke(std::move(args), responder);
        };
        page_server_ = std::make_unique<PageServer>(std::move(config));

        // The same port as last time keeps the page's origin, and so its local storage.
        const auto port_file = app::webview_data_dir() / page_port_file;
        if (!page_server_->start(remembered_port(port_file))) {
            fatal("failed to start the page server on 127.0.0.1");
        }
        remember_port(port_file, page_server_->port());
    }

    void invoke(app::CommandArgs args, const app::Responder& responder) {
        if (ShellServices::is_plugin_name(args.command())) {
            responder(app::Reply::refuse(not_allowed_text(args.command())));
            return;
        }
        const std::string name = args.command();
        if (!dispatcher_->dispatch(std::move(args), {}, responder)) {
            responder(app::Reply::refuse(app::command_not_found_text(name)));
        }
    }

    void on_tray_menu(const std::string& id) {
        if (shell::on_tray_menu(*window_, id) == TrayAction::quit) {
            end_process(0);
        }
    }

    // Our exit clean-up, then the same program with the same arguments, then the end of this one.
    // The page server is not waited for: a request in progress may be waiting for this thread.
    void restart() {
        page_server_->stop_listening();
        instance_->release();
        if (!executable_.empty()) {
            std::vector<std::string> args = options_.args;
            if (args.empty()) {
                args.push_back(executable_.string());
            }
            args.front() = executable_.string();
            std::fflush(nullptr);
            // Keeps our standard streams; its open-file limit is the session's, which it raises again.
            platform::StartSetup setup;
            setup.input_from_null = false;
            (void)platform::start_program(executable_.string(), args, own_environment(), setup);
        }
        end_process(0);
    }

    RunOptions options_;
    app::ApplicationContext context_;
    std::optional<WindowModule> window_module_;
    std::filesystem::path executable_;
    updater::UpdaterConfig updater_;
    MainLoop loop_;
    boost::asio::thread_pool pool_;
    std::unique_ptr<SingleInstance> instance_;
    std::shared_ptr<app::AppState> state_;
    std::shared_ptr<EventHub> hub_;
    std::unique_ptr<app::CommandDispatcher> dispatcher_;
    std::unique_ptr<WindowHost> window_;
    std::unique_ptr<ShellServices> services_;
    std::unique_ptr<PageServer> page_server_;
    std::string token_;
};

}  // namespace

bool wants_headless(const std::vector<std::string>& args) {
#if VARNEL_HAVE_GUI
    for (const auto& arg : args) {
        if (arg == "--headless") {
            return true;
        }
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
#else
    (void)args;
    return true;
#endif
}

std::string headless_line(std::uint16_t port, const std::string& token) {
    return fmt::format("VarnelAI UI: http://127.0.0.1:{}/#token={}", port, token);
}

int run_application(RunOptions options) {
    // Writes to a page or a peer that went away must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // So must a write beyond a file size limit: it then fails with EFBIG, as on a full disk, and
    // is reported naming the file.
    ::signal(SIGXFSZ, SIG_IGN);

    app::ApplicationContext context = app::build_application_context_on_large_stack();
    (void)app::purge_stale_webview_cache(context.version, app::webview_data_dir());

    auto outcome = SingleInstance::acquire(SingleInstance::default_dir(), options.args, current_dir());
    if (std::holds_alternative<SingleInstance::HandedOver>(outcome)) {
        return 0;
    }
    if (auto* error = std::get_if<std::string>(&outcome)) {
        fatal(*error);
    }

    std::optional<WindowModule> window_module;
    if (!wants_headless(options.args)) {
        auto loaded = WindowModule::load(WindowModule::default_path());
        if (auto* error = std::get_if<std::string>(&loaded)) {
            fatal(*error);
        }
        window_module = std::get<WindowModule>(std::move(loaded));
        // A display that cannot be opened leaves the process headless, as no display does.
        if (!window_module->init_gtk()) {
            window_module.reset();
        }
    }
    auto runtime =
        std::make_shared<ShellRuntime>(std::move(options), std::move(context), std::move(window_module));
    return runtime->run(std::move(std::get<std::unique_ptr<SingleInstance>>(outcome)));
}

}  // namespace varnel::shell
