#include "shell/gui/gtk_child_views.hpp"

#include <algorithm>
#include <cmath>

namespace varnel::shell {

namespace {

base::CommandError view_error(std::string message) {
    base::CommandError error;
    error.code = base::ErrorCode::tool_operation_failed;
    error.message = std::move(message);
    return error;
}

base::CommandError no_view(const std::string& label) {
    return view_error("no child view labelled " + label);
}

bool is_web_address(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

int whole_pixels(double value) {
    return std::isfinite(value) ? static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6))) : 0;
}

int whole_length(double value) {
    return std::max(1, whole_pixels(value));
}

}  // namespace

struct GtkChildViews::ChildView {
    GtkChildViews* owner = nullptr;
    std::string label;
    WebKitWebView* web_view = nullptr;
    platform::ViewRect rect;
    platform::NewWindowHandler on_new_window;
    // False once the view's web process has ended: the view shows nothing any more and is
    // reported as a stale handle when it is placed again.
    bool usable = true;
};

GtkChildViews::GtkChildViews(std::function<void(const std::string&)> open_external)
    : open_external_(std::move(open_external)) {}

GtkChildViews::~GtkChildViews() {
    detach();
}

void GtkChildViews::attach(GtkOverlay* overlay, WebKitWebContext* context) {
    detach();
    overlay_ = overlay;
    context_ = WEBKIT_WEB_CONTEXT(g_object_ref(context));
    position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
}

void GtkChildViews::detach() {
    // Taken out first: the destroy handlers then find nothing left to forget.
    std::map<std::string, std::unique_ptr<ChildView>> views = std::move(views_);
    views_.clear();
    for (const auto& [label, view] : views) {
        gtk_widget_destroy(GTK_WIDGET(view->web_view));
    }
    if (overlay_ != nullptr && position_handler_ != 0) {
        g_signal_handler_disconnect(overlay_, position_handler_);
    }
    position_handler_ = 0;
    overlay_ = nullptr;
    if (context_ != nullptr) {
        g_object_unref(context_);
        context_ = nullptr;
    }
}

GtkChildViews::ChildView* GtkChildViews::find(const std::string& label) const {
    auto found = views_.find(label);
    return found == views_.end() ? nullptr : found->second.get();
}

void GtkChildViews::forget(ChildView* view) {
    auto found = views_.find(view->label);
    if (found != views_.end() && found->second.get() == view) {
        views_.erase(found);
    }
}

bool GtkChildViews::has_view(const std::string& label) const {
    return find(label) != nullptr;
}

base::Status GtkChildViews::add_child_view(const platform::ChildViewSpec& view_spec,
                                           const platform::ViewRect& rect) {
    if (overlay_ == nullptr) {
        return view_error("the main window has not been built yet");
    }
    if (find(view_spec.label) != nullptr) {
        return view_error("a child view labelled " + view_spec.label + " already exists");
    }
    // The relay's pages are web pages; nothing else is shown over the program's own page.
    if (!is_web_address(view_spec.url)) {
        return view_error("a child view shows only http and https addresses");
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (view_spec.init_script) {
        WebKitUserScript* script =
            webkit_user_script_new(view_spec.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                  "user-content-manager", content, nullptr));
    g_object_unref(content);
    // The widget is named by its label, so the views can be told apart in GTK's own tools.
    gtk_widget_set_name(GTK_WIDGET(web_view), view_spec.label.c_str());

    WebKitSettings* settings = webkit_web_view_get_settings(web_view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto view = std::make_unique<ChildView>();
    view->owner = this;
    view->label = view_spec.label;
    view->web_view = web_view;
    view->rect = rect;
    view->on_new_window = view_spec.on_new_window;
    ChildView* record = view.get();
    views_.emplace(view_spec.label, std::move(view));

    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), record);
    g_signal_connect(web_view, "create", G_CALLBACK(on_create), record);
    g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), record);
    g_signal_connect(web_view, "destroy", G_CALLBACK(on_destroyed), record);

    gtk_overlay_add_overlay(overlay_, GTK_WIDGET(web_view));
    gtk_widget_show(GTK_WIDGET(web_view));
    webkit_web_view_load_uri(web_view, view_spec.url.c_str());
    return {};
}

base::Status GtkChildViews::set_view_bounds(const std::string& label, const platform::ViewRect& rect) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    if (!view->usable) {
        return view_error("the web process of the child view " + label + " has ended");
    }
    view->rect = rect;
    if (overlay_ != nullptr) {
        gtk_widget_queue_allocate(GTK_WIDGET(overlay_));
    }
    return {};
}

base::Status GtkChildViews::show_view(const std::string& label) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    gtk_widget_show(GTK_WIDGET(view->web_view));
    return {};
}

base::Status GtkChildViews::hide_view(const std::string& label) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    gtk_widget_hide(GTK_WIDGET(view->web_view));
    return {};
}

base::Status GtkChildViews::focus_view(const std::string& label) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    gtk_widget_grab_focus(GTK_WIDGET(view->web_view));
    return {};
}

base::Status GtkChildViews::close_view(const std::string& label) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    gtk_widget_destroy(GTK_WIDGET(view->web_view));
    return {};
}

base::Status GtkChildViews::navigate_view(const std::string& label, const std::string& url) {
    ChildView* view = find(label);
    if (view == nullptr) {
        return no_view(label);
    }
    if (!is_web_address(url)) {
        return view_error("a child view shows only http and https addresses");
    }
    webkit_web_view_load_uri(view->web_view, url.c_str());
    return {};
}

void GtkChildViews::open_in_browser(const std::string& url) {
    if (open_external_) {
        open_external_(url);
    }
}

gboolean GtkChildViews::on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                          gpointer data) {
    auto* self = static_cast<GtkChildViews*>(data);
    for (const auto& [label, view] : self->views_) {
        if (GTK_WIDGET(view->web_view) == widget) {
            // Logical pixels of the page are GTK's own units: the overlay lies exactly over the
            // main view, so the page's coordinates are the overlay's.
            allocation->x = whole_pixels(view->rect.x);
            allocation->y = whole_pixels(view->rect.y);
            allocation->width = whole_length(view->rect.width);
            allocation->height = whole_length(view->rect.height);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkChildViews::ask_for_new_window(ChildView& view, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr) {
        return;
    }
    // A child view never opens a window of its own, whatever its handler answers.
    if (view.on_new_window) {
        (void)view.on_new_window(uri, "");
    } else if (is_web_address(uri)) {
        view.owner->open_in_browser(uri);
    }
}

gboolean GtkChildViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* view = static_cast<ChildView*>(data);
    view->owner->ask_for_new_window(*view, webkit_navigation_policy_decision_get_navigation_action(
                                               WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* GtkChildViews::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* view = static_cast<ChildView*>(data);
    view->owner->ask_for_new_window(*view, action);
    return nullptr;
}

void GtkChildViews::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                              gpointer data) {
    static_cast<ChildView*>(data)->usable = false;
}

void GtkChildViews::on_destroyed(GtkWidget*, gpointer data) {
    auto* view = static_cast<ChildView*>(data);
    view->owner->forget(view);
}

}  // namespace varnel::shell
