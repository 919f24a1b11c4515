#pragma once

// The child web views laid over the main window's page (the relay's shop, usage and studio
// pages), each placed by the rectangle the page last sent. Main thread only: the shell hands
// every call from another thread to the main loop (shell/main_thread_view_host.hpp).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/embedded_view_host.hpp"

namespace varnel::shell {

class GtkChildViews final : public platform::EmbeddedViewHost {
public:
    // `open_external` opens an address in the system browser.
    explicit GtkChildViews(std::function<void(const std::string& url)> open_external);
    ~GtkChildViews() override;
    GtkChildViews(const GtkChildViews&) = delete;
    GtkChildViews& operator=(const GtkChildViews&) = delete;

    // The main window's overlay (its main child is the page's web view) and that view's web
    // context, whose storage the child views share. Until then no view can be added.
    void attach(GtkOverlay* overlay, WebKitWebContext* context);
    // The window is going away: its views go with it.
    void detach();

    bool has_main_window() const override { return true; }
    bool has_view(const std::string& label) const override;
    base::Status add_child_view(const platform::ChildViewSpec& view_spec,
                                const platform::ViewRect& rect) override;
    base::Status set_view_bounds(const std::string& label, const platform::ViewRect& rect) override;
    base::Status show_view(const std::string& label) override;
    base::Status hide_view(const std::string& label) override;
    base::Status focus_view(const std::string& label) override;
    base::Status close_view(const std::string& label) override;
    base::Status navigate_view(const std::string& label, const std::string& url) override;
    void open_in_browser(const std::string& url) override;

private:
    struct ChildView;

    ChildView* find(const std::string& label) const;
    void forget(ChildView* view);

    static gboolean on_child_position(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                                      gpointer data);
    static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer data);
    static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static void on_destroyed(GtkWidget* widget, gpointer data);

    void ask_for_new_window(ChildView& view, WebKitNavigationAction* action);

    std::function<void(const std::string&)> open_external_;
    GtkOverlay* overlay_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    gulong position_handler_ = 0;
    std::map<std::string, std::unique_ptr<ChildView>> views_;
};

}  // namespace varnel::shell
