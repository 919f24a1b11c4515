// The GTK window with the embedded page on a private X server: the page loads, reaches the bridge
// and draws; closing the window hides it.
#if VARNEL_HAVE_GUI

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/embedded_files.hpp"
#include "shell/event_hub.hpp"
#include "shell/gui/gtk_window_host.hpp"
#include "shell/page_server.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace varnel::shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// An X server of our own; its display number comes back through a pipe.
class PrivateX {
public:
    bool start(const std::string& program) {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const std::string fd_text = std::to_string(fds[1]);
        std::vector<std::string> args = {program, "-displayfd",  fd_text,     "-screen",
                                         "0",     "1400x900x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
        ::close(fds[1]);
        std::string display;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
        ::close(fds[0]);
        display_ = ":" + display;
        return !display.empty();
    }
    ~PrivateX() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Runs the main loop until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ::usleep(10 * 1000);
    }
    return true;
}

// The window that holds the web view.
GtkWindow* find_window(const char* title) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* window_title = gtk_window_get_title(window);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (window_title != nullptr && std::string(window_title) == title && child != nullptr &&
            WEBKIT_IS_WEB_VIEW(child)) {
            found = window;
        }
    }
    g_list_free(windows);
    return found;
}

// The number of distinct colours on the window; saved as window-screenshot.png when asked.
std::size_t count_colours(GtkWindow* window, int width, int height, bool save) {
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), 0, 0, width, height);
    if (shot == nullptr) return 0;
    if (save) gdk_pixbuf_save(shot, "window-screenshot.png", "png", nullptr, nullptr);
    std::set<std::uint32_t> colours;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2) {
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
        }
    }
    g_object_unref(shot);
    return colours.size();
}

TEST(Window, ShowsThePageAndHidesOnClose) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        GTEST_SKIP()
            << "Xvfb is not installed (apt-get install xvfb); the window test needs an X server of its own";
    }
    testing::TempHome home;
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (home.root() / "run").c_str(), 1);
    PrivateX x;
    ASSERT_TRUE(x.start(*xvfb));
    setenv("DISPLAY", x.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus for a test window
    ASSERT_TRUE(init_gtk());

    std::atomic<int> invocations{0};
    PageServerConfig server_config;
    server_config.files = embedded_ui_files();
    server_config.token = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
    server_config.events = std::make_shared<EventHub>();
    server_config.invoke = [&](app::CommandArgs args, app::Responder responder) {
        ++invocations;
        if (args.command() == "app_version") {
            responder(app::Reply::resolve(nlohmann::ordered_json("2.1.35")));
        } else {
            responder(app::Reply::refuse(app::command_not_found_text(args.command())));
        }
    };
    PageServer server(server_config);
    ASSERT_TRUE(server.start());

    int loads = 0;
    GtkWindowConfig config;
    config.origin = server.origin();
    config.token = server_config.token;
    config.data_dir = home.data_home() / "cloud.tessaro.varnelai/webkit";
    config.cache_dir = home.cache_home() / "cloud.tessaro.varnelai/webkit";
    config.icon_dir = home.cache_home() / "cloud.tessaro.varnelai/icons";
    config.on_page_load = [&] { ++loads; };
    auto window = make_gtk_window_host(config);
    ASSERT_TRUE(window->has_main_window());
    // The web view's folders (cookies of the relay's pages among them) are private.
    for (const fs::path& folder : {config.data_dir, config.data_dir.parent_path(), config.cache_dir}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
    ASSERT_TRUE(window->build_tray([](const std::string&) {}));
    window->load(server.origin() + "/index.html");
    window->show_main_window();

    // The page ran its script with the injected token: it reached the bridge.
    // The script may call before the load has finished: wait for both.
    EXPECT_TRUE(spin_until([&] { return invocations > 0 && loads >= 2; }, std::chrono::seconds(30)))
        << "the page never called the bridge (" << loads << " load events)";
    EXPECT_GE(loads, 2);  // started and finished
    GtkWindow* main_window = find_window("VarnelAI");
    ASSERT_NE(main_window, nullptr);
    int width = 0;
    int height = 0;
    gtk_window_get_size(main_window, &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 760);

    // The policy lets the page's requests reach the bridge, but not its own files.
    WebKitWebView* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(main_window)));
    std::optional<std::string> fetched;
    webkit_web_view_call_async_javascript_function(
        view,
        "const own = await fetch('/index.html').then(() => 'loaded', () => 'refused');"
        "const bridge = await fetch('/ipc/invoke/app_version', {method: 'POST', body: '{}',"
        "  headers: {'Content-Type': 'application/json', 'X-Varnel-Token': window.__VARNEL_TOKEN__}})"
        "  .then((reply) => reply.text(), () => 'refused');"
        "return own + ' ' + bridge;",
        -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::optional<std::string>*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, nullptr);
            *out = "no answer";
            if (value != nullptr && jsc_value_is_string(value)) {
                gchar* text = jsc_value_to_string(value);
                *out = text;
                g_free(text);
            }
            if (value != nullptr) g_object_unref(value);
        },
        &fetched);
    ASSERT_TRUE(spin_until([&] { return fetched.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*fetched, "refused \"2.1.35\"");

    // The page draws a moment after it ran: look until the window holds more than a plain fill.
    std::size_t colours = 0;
    spin_until(
        [&] {
            colours = count_colours(main_window, width, height, false);
            return colours > 8;
        },
        std::chrono::seconds(20));
    count_colours(main_window, width, height, true);
    EXPECT_GT(colours, 8u) << "the window looks blank; see window-screenshot.png";

    // Closing hides the window; it is not destroyed.
    gtk_window_close(main_window);
    spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(main_window)); }, std::chrono::seconds(5));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main_window)));
    EXPECT_EQ(find_window("VarnelAI"), main_window);
    window->show_main_window();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main_window)));

    window.reset();
    server.stop();
}

}  // namespace
}  // namespace varnel::shell

#endif
