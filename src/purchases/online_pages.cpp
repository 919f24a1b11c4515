/*
 * Opens a site page in a child view that starts signed in. Opening checks the address, tries to
 * reuse the view with the page's label, and only without one takes the desktop session, runs a
 * sign-in flow with it and hands the resulting session to the new view as an initialisation
 * script. A step that fails ends the opening with its error, so no view is created after an
 * incomplete sign-in. The other operations find the view again by the page's label; no state is
 * kept here.
 */
#include "purchases/online_pages.hpp"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "purchases/payment.hpp"
#include "purchases/relay_text.hpp"
#include "relay/api.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::purchases {
namespace {

constexpr const char* flows_path = "auth/desktop/flows";
// A session this close to its end is renewed before it signs a page in.
constexpr std::chrono::seconds renewal_margin{60};

// POST of a JSON body, the reply's envelope read by `parse` and unwrapped.
base::Result<nlohmann::json> post_flow_step(const PurchasesContext& context, const std::string& path,
                                            const nlohmann::ordered_json& body,
                                            const std::optional<std::string>& bearer_token,
                                            const relay::ApiDataCheck& data_fits) {
    relay::RelayRequest call;
    call.method = "POST";
    call.path = path;
    call.json_body = body.dump();
    call.bearer_token = bearer_token;
    base::Result<std::string> text = fetch_relay_text(*context.client, context.endpoints.api_base, call);
    if (!text) return std::move(text).error();
    // An empty `data_fits` selects the parser that takes the data as a plain value; the
    // authorisation step passes nullptr because it needs nothing from the reply but its success.
    std::optional<relay::ApiEnvelope> envelope =
        data_fits ? relay::parse_api_envelope(*text, data_fits) : relay::parse_api_envelope_value(*text);
    // An envelope that could not be parsed arrives here as nullopt, and unwrap_reply turns it into
    // an error.
    return unwrap_reply(std::move(envelope), path);
}

base::Result<DesktopFlowIds> create_desktop_flow(const PurchasesContext& context, const EmbeddedPage& page,
                                                 const std::string& code_challenge) {
    nlohmann::ordered_json body;
    body["code_challenge"] = code_challenge;
    body["code_challenge_method"] = "S256";
    body["device_name"] = page.title;
    std::optional<DesktopFlowIds> flow;
    // The check doubles as the reader: it stores the ids in `flow` while the envelope is being
    // parsed, so they are not read a second time from the returned data.
    relay::ApiDataCheck fits = [&](const nlohmann::json& data) {
        base::Result<DesktopFlowIds> read = context.account.read_desktop_flow(data);
        if (!read) return false;
        flow = std::move(read).value();
        return true;
    };
    // The flow is created without the desktop session's token: the authorisation step carries it.
    base::Result<nlohmann::json> data = post_flow_step(context, flows_path, body, std::nullopt, fits);
    if (!data) return std::move(data).error();
    // The dereference relies on `fits` having accepted the data whenever post_flow_step succeeds.
    // A change that lets a reply through without running the check would leave `flow` empty here.
    return std::move(*flow);
}

// The session that signs the page in, renewed first when it is about to end.
base::Result<auth::Session> desktop_session_for_sign_in(const PurchasesContext& context) {
    std::optional<auth::Session> session = context.account.current_session();
    if (!session) return base::new_command_error(base::ErrorCode::session, "请先登录后再打开在线页面。");
    // With 45 seconds left, now + 60 s lies past the end and the session is renewed; with 61
    // seconds left it is used as it is. Exactly 60 seconds left still renews, because of the >=.
    if (util::utc_now() + renewal_margin >= session->expires_at) {
        return context.account.renew_session();
    }
    return std::move(*session);
}

}  // namespace

// All trailing slashes are dropped because the page paths begin with one: a base ending in "//"
// and the path "/usage" meet in a single "/". The scheme test runs on the parsed address, not on
// the configured text.
base::Result<util::Url> embedded_page_url(const std::string& site_base, const EmbeddedPage& page) {
    std::string_view base = site_base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::optional<util::Url> url = util::parse_url(std::string(base) + page.path);
    if (!url) return base::invalid_input_error("页面地址无效，请检查站点配置。");
    if (url->scheme == "https" || url->host == "127.0.0.1") return std::move(*url);
    return base::invalid_input_error("该页面仅允许 HTTPS 或本机地址。");
}

// The initialisation script compares this text with the document's origin by strict equality, so a
// trailing slash or a path here would keep the tokens from ever being written. The port appears
// only when the parsed address carries one.
std::string url_origin(const util::Url& url) {
    std::string origin = url.scheme + "://" + url.host.value_or("");
    if (url.port) origin += ":" + std::to_string(*url.port);
    return origin;
}

// The steps depend on each other: the challenge goes out when the flow is created, the user code
// that comes back is what gets confirmed, and only the final exchange uses the verifier, which
// ties the tokens to the caller that began the flow.
base::Result<auth::Session> sign_in_page_session(const PurchasesContext& context, const EmbeddedPage& page,
                                                 const std::string& desktop_token) {
    base::Result<PkceCodes> pkce = context.account.new_pkce_pair();
    if (!pkce) return std::move(pkce).error();
    base::Result<DesktopFlowIds> flow = create_desktop_flow(context, page, pkce->challenge);
    if (!flow) return std::move(flow).error();
    // Tested before any path is built: a blank flow id would otherwise yield a path such as
    // "auth/desktop/flows//authorize".
    if (util::is_blank(flow->flow_id) || util::is_blank(flow->user_code)) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       "在线页面授权流程返回无效参数");
    }

    nlohmann::ordered_json authorize;
    authorize["user_code"] = flow->user_code;
    authorize["confirmed"] = true;
    // The relay's id goes into the path as one segment, whatever it holds.
    const std::string authorize_path =
        std::string(flows_path) + "/" + util::percent_encode_path_segment(flow->flow_id) + "/authorize";
    base::Result<nlohmann::json> authorized =
        post_flow_step(context, authorize_path, authorize, desktop_token, nullptr);
    if (!authorized) return std::move(authorized).error();

    return context.account.exchange_desktop_flow(flow->flow_id, pkce->verifier, page.title);
}

base::Result<std::string> open_embedded_page(const PurchasesContext& context, const EmbeddedPage& page,
                                             const StudioBounds& bounds) {
    base::Result<util::Url> url = embedded_page_url(context.endpoints.site_base, page);
    if (!url) return std::move(url).error();
    const std::string address = util::serialize_url(*url);
    const platform::ViewRect rect = view_rect(bounds);
    // A reused view is neither navigated nor signed in again, so this return comes before any
    // session work.
    if (reuse_embedded_view(context, page.label, rect)) return address;
    // Without a window no view can be made: no sign-in runs for it.
    if (!context.views->has_main_window()) {
        return base::new_command_error(base::ErrorCode::tool_operation_failed,
                                       page_view_texts().main_window_missing);
    }

    base::Result<auth::Session> desktop = desktop_session_for_sign_in(context);
    if (!desktop) return std::move(desktop).error();
    base::Result<auth::Session> page_session = sign_in_page_session(context, page, desktop->access_token);
    if (!page_session) return std::move(page_session).error();

    ViewAttachment attachment;
    // The origin is taken from the same parsed address the view opens, so the first document
    // matches it unless the site redirects elsewhere.
    attachment.init_script = embedded_page_init_script(page, *page_session, url_origin(*url));
    // The desktop token is not part of the script, but it was used on the way here and is kept out
    // of the log along with the page's own two.
    attachment.secrets = {page_session->access_token, page_session->refresh_token, desktop->access_token};
    return create_embedded_view(context, page.label, address, rect, page_view_texts(), attachment);
}

base::Result<bool> layout_embedded_page(const PurchasesContext& context, const EmbeddedPage& page,
                                        const StudioBounds& bounds) {
    return layout_embedded_view(context, page.label, bounds, page_view_texts());
}

bool hide_embedded_page(const PurchasesContext& context, const EmbeddedPage& page) {
    return hide_embedded_view(context, page.label);
}

base::Result<bool> close_embedded_page(const PurchasesContext& context, const EmbeddedPage& page) {
    return close_embedded_view(context, page.label, page_view_texts());
}

// Only the address is rebuilt; no new sign-in flow runs. The lambda captures by reference, so it
// must be called before this function returns.
base::Result<std::string> reload_embedded_page(const PurchasesContext& context, const EmbeddedPage& page) {
    return navigate_embedded_view(
        context, page.label,
        [&]() -> base::Result<std::string> {
            base::Result<util::Url> url = embedded_page_url(context.endpoints.site_base, page);
            if (!url) return std::move(url).error();
            return util::serialize_url(*url);
        },
        page_view_texts());
}

}  // namespace varnel::purchases
