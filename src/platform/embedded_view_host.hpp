#pragma once

// The child web views laid over the main window "main" (the relay's shop, usage and studio
// pages). The window shell implements this host; without a window the headless host stands in,
// and then no child view can exist.
//
// Every method may be called from any thread: an implementation hands the work to the thread
// that owns its windows and waits for the outcome. A failure carries the shell's own display
// text as its message; callers put that text into their own messages.

#include <functional>
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace varnel::platform {

// A rectangle in logical pixels of the main window's content area, origin top-left.
struct ViewRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
};

enum class NewWindowAnswer { allow, deny };

// What the page in a child view asked a new window for: the address and the window features.
using NewWindowHandler = std::function<NewWindowAnswer(const std::string& url, const std::string& features)>;

// A child view to add.
struct ChildViewSpec {
    std::string label;
    std::string url;
    // Runs in the main frame at the start of every document the view loads.
    std::optional<std::string> init_script;
    // Unset: the shell's own handling of new-window requests.
    NewWindowHandler on_new_window;
};

class EmbeddedViewHost {
public:
    virtual ~EmbeddedViewHost() = default;

    // Whether the main window "main" exists.
    virtual bool has_main_window() const = 0;
    // Whether a child view with this label exists.
    virtual bool has_view(const std::string& label) const = 0;

    // Adds the view to the main window, visible, at the rectangle.
    virtual base::Status add_child_view(const ChildViewSpec& spec, const ViewRect& rect) = 0;

    virtual base::Status set_view_bounds(const std::string& label, const ViewRect& rect) = 0;
    virtual base::Status show_view(const std::string& label) = 0;
    virtual base::Status hide_view(const std::string& label) = 0;
    virtual base::Status focus_view(const std::string& label) = 0;
    virtual base::Status close_view(const std::string& label) = 0;
    virtual base::Status navigate_view(const std::string& label, const std::string& url) = 0;

    // Hands the address to the system's default handler; the outcome is not reported.
    virtual void open_in_browser(const std::string& url) = 0;
};

// No main window and so no views: every look-up answers "not found" and every view operation
// fails.
class HeadlessEmbeddedViewHost final : public EmbeddedViewHost {
public:
    bool has_main_window() const override { return false; }
    bool has_view(const std::string&) const override { return false; }
    base::Status add_child_view(const ChildViewSpec&, const ViewRect&) override { return no_window(); }
    base::Status set_view_bounds(const std::string&, const ViewRect&) override { return no_window(); }
    base::Status show_view(const std::string&) override { return no_window(); }
    base::Status hide_view(const std::string&) override { return no_window(); }
    base::Status focus_view(const std::string&) override { return no_window(); }
    base::Status close_view(const std::string&) override { return no_window(); }
    base::Status navigate_view(const std::string&, const std::string&) override { return no_window(); }
    void open_in_browser(const std::string&) override {}

private:
    static base::CommandError no_window() {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "no window: child views cannot exist");
    }
};

}  // namespace varnel::platform
