/*
 * Opens, places, hides, navigates and closes web views inside the main window, each known to the
 * host in context.views by its label. When reuse_embedded_view returns false, create_embedded_view
 * is the step that follows; both take a finished rectangle, while layout_embedded_view converts
 * the bounds itself. No view state is kept here, so the operations on an existing view ask
 * has_view anew. The wording of errors comes from a ViewTexts, and log lines are redacted before
 * they are written.
 */
#include "purchases/embedded_views.hpp"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <thread>

#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace varnel::purchases {
namespace {

constexpr std::chrono::milliseconds retry_pause{600};
// With two attempts there is at most one pause, of 600 ms, between the first and the second.
constexpr int creation_attempts = 2;
constexpr const char* log_file_name = "embedded-webview.log";
constexpr const char* redacted = "[redacted]";

// Keeps the shell's message behind the prefix but not its error code, which becomes
// tool_operation_failed.
base::CommandError view_failure(const char* prefix, const base::CommandError& shell_error) {
    return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                   std::string(prefix) + shell_error.message);
}

// NaN needs its own test because it compares false with everything. So 0.4, -3 and NaN give 1, and
// 250.5 stays as it is.
double at_least_one(double length) {
    return std::isnan(length) || length < 1 ? 1 : length;
}

void pause(const PurchasesContext& context, std::chrono::milliseconds wait) {
    if (context.pause) {
        context.pause(wait);
    } else {
        std::this_thread::sleep_for(wait);
    }
}

void replace_all(std::string& text, std::string_view secret) {
    // An empty string is found at every position, so the loop below would never end.
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), redacted);
        // Steps over the marker just written, so that a secret such as "red" is not found again
        // inside it.
        at += std::string_view(redacted).size();
    }
}

// The value of every "token=" query key (any case), up to the next separator.
void redact_token_values(std::string& text) {
    // Matches are found in the lowered copy and cut from the original, so both must have the same
    // length. In "a?Token=xy&b" the match is at 2, the value runs from 8 up to 10, and the result
    // is "a?Token=[redacted]&b". What stands before the key is not looked at, so access_token=
    // matches too.
    const std::string lower = util::ascii_lower(text);
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = lower.find("token="); at != std::string::npos; at = lower.find("token=", at + 1)) {
        const std::size_t value = at + 6;
        std::size_t end = value;
        while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != '"' &&
               text[end] != '\'' && !std::isspace(static_cast<unsigned char>(text[end]))) {
            ++end;
        }
        // This match lies inside a value already replaced. In "token=token=x" the first value ends
        // at 13 and the second would start at 12, which would make the unsigned length below wrap
        // around.
        if (value < copied) continue;
        out.append(text, copied, value - copied);
        out.append(redacted);
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

}  // namespace

base::Result<StudioBounds> read_studio_bounds(const util::JsonNode& node) {
    util::RecordReader r(node, "StudioBounds", {{"x"}, {"y"}, {"width"}, {"height"}},
                         util::ArrayForm::accepted);
    StudioBounds bounds;
    r.required("x", bounds.x);
    r.required("y", bounds.y);
    r.required("width", bounds.width);
    r.required("height", bounds.height);
    if (!r.ok()) return r.error();
    return bounds;
}

// Only the size is raised to at least 1; the position passes through unchanged, negative or not.
platform::ViewRect view_rect(const StudioBounds& bounds) {
    return {bounds.x, bounds.y, at_least_one(bounds.width), at_least_one(bounds.height)};
}

// The entries are matched to the fields by position, so their order here must follow the
// declaration of ViewTexts. Those ending in a colon are prefixes that get the shell's message
// appended; the others are shown alone.
const ViewTexts& shop_view_texts() {
    static const ViewTexts texts{
        "主窗口不可用，无法打开充值小铺。",
        "无法创建充值小铺：",
        "充值小铺无法创建：客户端后台事件循环已结束（常见于覆盖安装后旧进程未完全退出）。请点击「重启客户端」"
        "后重试。",
        "无法设置充值小铺区域：",
        "无法调整充值小铺区域：",
        "无法关闭充值小铺：",
        "充值小铺尚未打开。",
        "无法重新载入充值小铺：",
    };
    return texts;
}

const ViewTexts& page_view_texts() {
    static const ViewTexts texts{
        "主窗口不可用，无法打开页面。",
        "无法创建页面视图：",
        "页面视图无法创建：客户端后台事件循环已结束（常见于覆盖安装后旧进程未完全退出）。请点击「重启客户端」"
        "后重试。",
        "无法设置页面区域：",
        "无法调整页面区域：",
        "无法关闭页面会话：",
        "页面尚未打开。",
        "无法重新载入页面：",
    };
    return texts;
}

// True means the view existed and took the new rectangle; failures to show or focus it are
// ignored. False means that a view has to be created.
bool reuse_embedded_view(const PurchasesContext& context, const std::string& label,
                         const platform::ViewRect& rect) {
    platform::EmbeddedViewHost& host = *context.views;
    if (!host.has_view(label)) return false;
    if (host.set_view_bounds(label, rect)) {
        (void)host.show_view(label);
        (void)host.focus_view(label);
        return true;
    }
    // A view that cannot be placed is given up: closing it is meant to free the label for the view
    // created next.
    append_embedded_webview_log(context.log_dir, label + " handle unusable; recreating");
    (void)host.close_view(label);
    return false;
}

base::Result<std::string> create_embedded_view(const PurchasesContext& context, const std::string& label,
                                               const std::string& url, const platform::ViewRect& rect,
                                               const ViewTexts& texts, const ViewAttachment& attachment) {
    platform::EmbeddedViewHost& host = *context.views;
    if (!host.has_main_window()) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed, texts.main_window_missing);
    }
    platform::ChildViewSpec view_spec;
    view_spec.label = label;
    view_spec.url = url;
    view_spec.init_script = attachment.init_script;
    view_spec.on_new_window = attachment.on_new_window;

    std::string last_error;
    bool added = false;
    // Each failure overwrites last_error, so the error returned after the loop describes the last
    // attempt.
    for (int attempt = 1; attempt <= creation_attempts && !added; ++attempt) {
        base::Status outcome = host.add_child_view(view_spec, rect);
        if (outcome) {
            added = true;
            break;
        }
        last_error = outcome.error().message;
        append_embedded_webview_log(
            context.log_dir,
            label + " add_child attempt " + std::to_string(attempt) + " failed: " + last_error,
            attachment.secrets);
        if (attempt < creation_attempts) pause(context, retry_pause);
    }
    if (!added) {
        // The one failure marked retryable. It carries a fixed text, and the shell's message goes
        // to the log only.
        if (is_webview_event_loop_gone(last_error)) {
            base::CommandError error =
                base::new_command_error(base::ErrorCode::tool_operation_failed, texts.event_loop_gone);
            error.retryable = true;
            return error;
        }
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       texts.creation_failed_prefix + last_error);
    }
    // The view stays where it was added when it cannot be placed; the next open reuses it.
    base::Status placed = host.set_view_bounds(label, rect);
    if (!placed) return view_failure(texts.placing_failed_prefix, placed.error());
    (void)host.focus_view(label);
    return url;
}

// A missing view is not an error and gives false. A placed view is also shown, so a layout call
// brings back one that was hidden.
base::Result<bool> layout_embedded_view(const PurchasesContext& context, const std::string& label,
                                        const StudioBounds& bounds, const ViewTexts& texts) {
    platform::EmbeddedViewHost& host = *context.views;
    if (!host.has_view(label)) return false;
    base::Status placed = host.set_view_bounds(label, view_rect(bounds));
    if (!placed) return view_failure(texts.layout_failed_prefix, placed.error());
    (void)host.show_view(label);
    return true;
}

// The result tells whether there was a view to hide, not whether the host managed to hide it.
bool hide_embedded_view(const PurchasesContext& context, const std::string& label) {
    platform::EmbeddedViewHost& host = *context.views;
    if (!host.has_view(label)) return false;
    (void)host.hide_view(label);
    return true;
}

base::Result<bool> close_embedded_view(const PurchasesContext& context, const std::string& label,
                                       const ViewTexts& texts) {
    platform::EmbeddedViewHost& host = *context.views;
    if (!host.has_view(label)) return false;
    base::Status closed = host.close_view(label);
    if (!closed) return view_failure(texts.close_failed_prefix, closed.error());
    return true;
}

base::Result<std::string> navigate_embedded_view(const PurchasesContext& context, const std::string& label,
                                                 const std::function<base::Result<std::string>()>& build_url,
                                                 const ViewTexts& texts) {
    platform::EmbeddedViewHost& host = *context.views;
    // Unlike layout, hide and close, this treats a missing view as an error. The check comes
    // before build_url, so no address is built for a view that is not there.
    if (!host.has_view(label)) return base::new_command_error(base::ErrorCode::invalid_input, texts.not_open);
    base::Result<std::string> url = build_url();
    if (!url) return url;
    base::Status moved = host.navigate_view(label, *url);
    if (!moved) return view_failure(texts.navigation_failed_prefix, moved.error());
    return url;
}

// The listed secrets go first, wherever they stand; the token pass then covers values nobody
// listed. A value already masked in the first pass comes out of the second unchanged.
std::string redact_log_message(std::string message, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) replace_all(message, secret);
    redact_token_values(message);
    return message;
}

// Logging is best effort: a folder, file or write that fails loses the line, and the caller is not
// told. The line is built whole and handed over in a single write, which is not repeated if it
// falls short.
void append_embedded_webview_log(const std::filesystem::path& log_dir, std::string_view message,
                                 const std::vector<std::string>& secrets) {
    if (log_dir.empty()) return;
    if (!util::create_private_dir(log_dir)) return;
    // Only a regular file takes the line: a FIFO or a link there is left alone, never waited on.
    base::Result<util::OpenFile> log =
        util::open_regular_file(log_dir / log_file_name, util::FileOpening::append);
    if (!log) return;
    const std::string line = util::format_local_millis(util::utc_now()) + ' ' +
                             redact_log_message(std::string(message), secrets) + '\n';
    const ssize_t written = ::write(log->get(), line.data(), line.size());
    (void)written;
}

// Recognises the condition by its wording, case-sensitive and anywhere in the text. A changed
// message in the host would make create_embedded_view fall back to its general error.
bool is_webview_event_loop_gone(std::string_view error_text) {
    for (std::string_view marker : {"failed to send message to the webview", "failed to create webview",
                                    "webview runtime not installed"}) {
        if (error_text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// Denies the window in every case. An http or https address goes to the browser instead; another
// scheme, or text that does not parse, is dropped.
platform::NewWindowAnswer open_external_new_window(platform::EmbeddedViewHost& host, const std::string& url) {
    std::optional<util::Url> parsed = util::parse_url(url);
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) host.open_in_browser(url);
    return platform::NewWindowAnswer::deny;
}

}  // namespace varnel::purchases
