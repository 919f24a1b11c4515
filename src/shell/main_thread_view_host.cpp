#include "shell/main_thread_view_host.hpp"

namespace varnel::shell {

MainThreadViewHost::MainThreadViewHost(MainLoop& loop, std::shared_ptr<platform::EmbeddedViewHost> views)
    : loop_(loop), views_(std::move(views)) {}

bool MainThreadViewHost::has_main_window() const {
    return loop_.call([this] { return views_->has_main_window(); });
}

bool MainThreadViewHost::has_view(const std::string& label) const {
    return loop_.call([this, &label] { return views_->has_view(label); });
}

base::Status MainThreadViewHost::add_child_view(const platform::ChildViewSpec& view_spec,
                                                const platform::ViewRect& rect) {
    return loop_.call([this, &view_spec, &rect] { return views_->add_child_view(view_spec, rect); });
}

base::Status MainThreadViewHost::set_view_bounds(const std::string& label, const platform::ViewRect& rect) {
    return loop_.call([this, &label, &rect] { return views_->set_view_bounds(label, rect); });
}

base::Status MainThreadViewHost::show_view(const std::string& label) {
    return loop_.call([this, &label] { return views_->show_view(label); });
}

base::Status MainThreadViewHost::hide_view(const std::string& label) {
    return loop_.call([this, &label] { return views_->hide_view(label); });
}

base::Status MainThreadViewHost::focus_view(const std::string& label) {
    return loop_.call([this, &label] { return views_->focus_view(label); });
}

base::Status MainThreadViewHost::close_view(const std::string& label) {
    return loop_.call([this, &label] { return views_->close_view(label); });
}

base::Status MainThreadViewHost::navigate_view(const std::string& label, const std::string& url) {
    return loop_.call([this, &label, &url] { return views_->navigate_view(label, url); });
}

void MainThreadViewHost::open_in_browser(const std::string& url) {
    loop_.call([this, &url] { views_->open_in_browser(url); });
}

}  // namespace varnel::shell
