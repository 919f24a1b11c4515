#pragma once

// The child web views over the main window that show the relay's pages: the rectangle the page
// sends, and the reuse, create, layout, hide, close and navigate procedures shared by the shop
// and the site pages, with their log embedded-webview.log.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "platform/embedded_view_host.hpp"
#include "purchases/context.hpp"
#include "util/json_record.hpp"

namespace varnel::purchases {

// Logical pixels of the main window's content area (the page's CSS pixels).
struct StudioBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// An object with exactly the keys x, y, width, height (numbers), or an array of four numbers.
base::Result<StudioBounds> read_studio_bounds(const util::JsonNode& node);

// The position as given; a width or height below 1 (or not a number) becomes 1.
platform::ViewRect view_rect(const StudioBounds& bounds);

// The texts of one family of views. A "prefix" is followed by the shell's error text.
struct ViewTexts {
    const char* main_window_missing;
    const char* creation_failed_prefix;
    const char* event_loop_gone;
    const char* placing_failed_prefix;
    const char* layout_failed_prefix;
    const char* close_failed_prefix;
    const char* not_open;
    const char* navigation_failed_prefix;
};
const ViewTexts& shop_view_texts();
const ViewTexts& page_view_texts();

// What a view is created with besides its address: the shop's new-window handler or a site
// page's initialisation script, never both; and the secrets (tokens, a link holding one) that
// must never reach the log.
struct ViewAttachment {
    std::optional<std::string> init_script;
    platform::NewWindowHandler on_new_window;
    std::vector<std::string> secrets;
};

// Whether a usable view with the label exists: set at the rectangle, shown and focused. A view
// that refuses the rectangle is a stale handle: logged, closed, and reported absent.
bool reuse_embedded_view(const PurchasesContext& context, const std::string& label,
                         const platform::ViewRect& rect);

// Adds the view to the main window (two attempts, 600 ms apart, each failure logged), places it
// and focuses it; answers the address.
base::Result<std::string> create_embedded_view(const PurchasesContext& context, const std::string& label,
                                               const std::string& url, const platform::ViewRect& rect,
                                               const ViewTexts& texts, const ViewAttachment& attachment);

// false when there is no view with the label.
base::Result<bool> layout_embedded_view(const PurchasesContext& context, const std::string& label,
                                        const StudioBounds& bounds, const ViewTexts& texts);
bool hide_embedded_view(const PurchasesContext& context, const std::string& label);
base::Result<bool> close_embedded_view(const PurchasesContext& context, const std::string& label,
                                       const ViewTexts& texts);

// The view must exist ("invalidInput", the family's not-open text) before the address is built.
base::Result<std::string> navigate_embedded_view(const PurchasesContext& context, const std::string& label,
                                                 const std::function<base::Result<std::string>()>& build_url,
                                                 const ViewTexts& texts);

// One line "<local time> <message>" appended to embedded-webview.log in the folder; every secret
// in the message, and any value of a "token" query key, is replaced first. Never fails.
void append_embedded_webview_log(const std::filesystem::path& log_dir, std::string_view message,
                                 const std::vector<std::string>& secrets = {});
// The message as it is logged.
std::string redact_log_message(std::string message, const std::vector<std::string>& secrets);

// The shell's error text says its event loop has ended.
bool is_webview_event_loop_gone(std::string_view error_text);

// The shop's new-window handler: http and https addresses go to the system browser; the view
// itself never opens a window.
platform::NewWindowAnswer open_external_new_window(platform::EmbeddedViewHost& host, const std::string& url);

}  // namespace varnel::purchases
