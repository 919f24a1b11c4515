// The GTK window with the embedded page on a private X server: the page loads, reaches the bridge
// and draws; closing the window hides it.
#if VARNEL_HAVE_GUI

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "private_display.hpp"
#include "shell/embedded_files.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_server.hpp"
#include "shell/window_module.hpp"
#include "support/temp_home.hpp"
#include "support/test_child.hpp"

// Last: Xlib defines short macros (Status, None, Bool) that would clash with the headers above.
#include <X11/Xlib.h>

namespace varnel::shell {
namespace {

namespace fs = std::filesystem;

// The page's web view: the main child of the overlay that fills the window.
WebKitWebView* page_view_of(GtkWindow* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child == nullptr || !GTK_IS_OVERLAY(child)) return nullptr;
    GtkWidget* page = gtk_bin_get_child(GTK_BIN(child));
    return page != nullptr && WEBKIT_IS_WEB_VIEW(page) ? WEBKIT_WEB_VIEW(page) : nullptr;
}

// The window that holds the web view.
GtkWindow* find_window(const char* title) {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* window_title = gtk_window_get_title(window);
        if (window_title != nullptr && std::string(window_title) == title &&
            page_view_of(window) != nullptr) {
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
    if (process_display() == nullptr) {
        GTEST_SKIP()
            << "Xvfb is not installed (apt-get install xvfb); the window test needs an X server of its own";
    }
    testing::TempHome home;
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (home.root() / "run").c_str(), 1);
    auto loaded = WindowModule::load(VARNEL_WINDOW_MODULE);
    ASSERT_TRUE(std::holds_alternative<WindowModule>(loaded)) << std::get<std::string>(loaded);
    const WindowModule& module = std::get<WindowModule>(loaded);
    ASSERT_TRUE(module.init_gtk());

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
    auto window = module.make_window_host(config);
    ASSERT_TRUE(window->has_main_window());
    // The web view's folders (cookies of the relay's pages among them) are private.
    for (const fs::path& folder : {config.data_dir, config.data_dir.parent_path(), config.cache_dir}) {
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
    ASSERT_TRUE(window->build_tray([](const std::string&) {}));
    window->load(server.origin() + "/index.html");
    // Nothing is built before the window is first shown.
    EXPECT_EQ(find_window("VarnelAI"), nullptr);
    window->show_main_window();

    // The page ran its script with the injected token: it reached the bridge.
    EXPECT_TRUE(spin_until([&] { return invocations > 0; }, std::chrono::seconds(30)))
        << "the page never called the bridge";
    // The first page load stands for the one a hidden start would have done: it is not reported,
    // so the page-load rule of a background start cannot hide the window just shown. Later loads are.
    EXPECT_EQ(loads, 0);
    GtkWindow* main_window = find_window("VarnelAI");
    ASSERT_NE(main_window, nullptr);
    WebKitWebView* view = page_view_of(main_window);
    EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(30)));
    window->load(server.origin() + "/index.html");
    EXPECT_TRUE(spin_until([&] { return loads >= 2 && !webkit_web_view_is_loading(view); },
                           std::chrono::seconds(30)));  // started and finished
    int width = 0;
    int height = 0;
    gtk_window_get_size(main_window, &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 760);

    // The policy lets the page's requests reach the bridge, but not its own files.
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

// The names of the processes whose parent is `pid`: the web view's own processes, once it runs.
std::vector<std::string> children_of(pid_t pid) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid) names.push_back(text.substr(open + 1, close - open - 1));
    }
    return names;
}

// The program creates and destroys windows while the tree is walked, so a window can vanish
// between listing and reading it. Xlib's default handler would end this process over that (and
// leave the program running, holding the test's output open).
int ignore_vanished_windows(Display*, XErrorEvent*) {
    return 0;
}

// Whether a window titled `title` is mapped and viewable anywhere below `window`.
bool has_viewable_window(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        const bool titled = title == name;
        XFree(name);
        XWindowAttributes attributes{};
        if (titled && XGetWindowAttributes(display, window, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            return true;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) found = has_viewable_window(display, children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}

// Whether anything connected to the loopback port besides its listener: the page has been fetched.
bool has_connected(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port &&
            state != "0A") {
            return true;
        }
    }
    return false;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(50 * 1000);
    }
    return true;
}

// The real program started hidden for the bridge, with a display: it builds its tray, but runs no
// web view until its window is first shown; shown by a second start, the window then stays up
// through the page's first load.
TEST(Window, BackgroundStartRunsNoWebViewUntilTheWindowIsShown) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    testing::TempHome home;
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    PrivateX x;
    ASSERT_TRUE(x.start(*xvfb));
    Display* display = XOpenDisplay(x.display().c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(ignore_vanished_windows);

    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> env = {
        "HOME=" + home.root().string(),
        "XDG_CONFIG_HOME=" + home.config_home().string(),
        "XDG_DATA_HOME=" + home.data_home().string(),
        "XDG_CACHE_HOME=" + home.cache_home().string(),
        "XDG_RUNTIME_DIR=" + (home.root() / "run").string(),
        "DISPLAY=" + x.display(),
        "NO_AT_BRIDGE=1",
        "DBUS_SESSION_BUS_ADDRESS=" + std::string(bus != nullptr ? bus : "disabled:"),
        "PATH=/usr/bin:/bin"};
    auto spawn = [&](std::vector<std::string> args) {
        args.insert(args.begin(), VARNEL_BINARY);
        return varnel::testing::spawn_test_child(args, env);
    };

    const pid_t program = spawn({"--bridge-background"});
    ASSERT_GT(program, 0);
    // Setup draws the tray's icon once it has the window module.
    const fs::path icon = home.cache_home() / "cloud.tessaro.varnelai/icons/varnelai.png";
    EXPECT_TRUE(wait_for([&] { return fs::exists(icon); }, std::chrono::seconds(30)));
    ::usleep(1500 * 1000);
    EXPECT_EQ(children_of(program), std::vector<std::string>{});
    EXPECT_FALSE(has_viewable_window(display, DefaultRootWindow(display), "VarnelAI"));

    const pid_t second = spawn({});
    ASSERT_GT(second, 0);
    int status = -1;
    ::waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(wait_for([&] { return !children_of(program).empty(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(wait_for([&] { return has_viewable_window(display, DefaultRootWindow(display), "VarnelAI"); },
                         std::chrono::seconds(30)));
    // The page's first load, which follows, must not hide it again.
    std::ifstream port_file(home.cache_home() / "cloud.tessaro.varnelai/.page-server-port");
    int port = 0;
    port_file >> port;
    EXPECT_TRUE(wait_for([&] { return has_connected(port); }, std::chrono::seconds(30)));
    ::usleep(2 * 1000 * 1000);
    EXPECT_TRUE(has_viewable_window(display, DefaultRootWindow(display), "VarnelAI"));

    XCloseDisplay(display);
    ::kill(program, SIGTERM);
    ::waitpid(program, nullptr, 0);
}

}  // namespace
}  // namespace varnel::shell

#endif
