#pragma once

// The window's child views for the command threads: every call is handed to the main loop, which
// alone touches GTK, and its outcome awaited (inline when already on the main thread).

#include <memory>
#include <string>

#include "platform/embedded_view_host.hpp"
#include "shell/main_loop.hpp"

namespace varnel::shell {

class MainThreadViewHost final : public platform::EmbeddedViewHost {
public:
    // `views` answers on the main thread only; `loop` is the main thread's loop and outlives
    // every call.
    MainThreadViewHost(MainLoop& loop, std::shared_ptr<platform::EmbeddedViewHost> views);

    bool has_main_window() const override;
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
    MainLoop& loop_;
    std::shared_ptr<platform::EmbeddedViewHost> views_;
};

}  // namespace varnel::shell
