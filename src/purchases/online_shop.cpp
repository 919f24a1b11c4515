/*
 * Builds the purchase link that carries the customer's access token and shows it in the shop's
 * child view. Opening and reloading both go through the same link builder, which tests the
 * configured address before the token is added. The link and the token are then handed over as log
 * secrets when a view is created. Layout, hide and close only pass the fixed label and the shop's
 * texts on.
 */
#include "purchases/online_shop.hpp"

#include <optional>

#include "relay/api.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace varnel::purchases {
namespace {

base::CommandError invalid_purchase_address() {
    return base::new_command_error(base::ErrorCode::invalid_input, "充值小铺地址无效。");
}

// Where a live access token may go: https on the relay's own hosts, or the loopback relay of the
// tests.
bool is_token_safe_address(const relay::Endpoints& endpoints, const util::Url& url) {
    // The loopback host is matched by its exact text, so any other spelling of the local machine
    // falls through to the stricter test below.
    if (url.host == "127.0.0.1") return url.scheme == "http" || url.scheme == "https";
    return url.scheme == "https" && relay::is_trusted_service_url(endpoints.hosts, util::serialize_url(url));
}

// The token and the link it is in, kept out of the view log.
std::vector<std::string> link_secrets(const PurchasesContext& context, const std::string& link) {
    // The link carries the token in encoded form, so both forms are listed: a token "a+b" would
    // stand in it as "a%2Bb". If the token cannot be had, the whole link is still covered.
    std::vector<std::string> secrets = {link};
    if (base::Result<std::string> token = context.account.access_token()) {
        secrets.push_back(*token);
        secrets.push_back(util::form_urlencode(*token));
    }
    return secrets;
}

}  // namespace

base::Result<std::string> build_embedded_purchase_url(const PurchasesContext& context,
                                                      const std::string& theme, const std::string& language) {
    base::Result<std::string> token = context.account.access_token();
    if (!token) return std::move(token).error();
    // The session is needed for the user id only; the token comes from the call above.
    std::optional<auth::Session> session = context.account.current_session();
    if (!session) return base::new_command_error(base::ErrorCode::session, "当前登录会话不可用。");

    std::optional<util::Url> url = util::parse_url(context.endpoints.purchase_url);
    // This test must stay ahead of append_query_pairs, so that a refused address never has the
    // token joined to it.
    if (!url || !is_token_safe_address(context.endpoints, *url)) return invalid_purchase_address();

    // Only the first two letters count, in either case: "en-US" and "EN" give "en", while "zh-CN"
    // or an empty text gives "zh". The theme is stricter: "Dark" is not "dark" and becomes
    // "light".
    const bool english = util::ascii_lower(language).starts_with("en");
    util::append_query_pairs(*url, {{"user_id", std::to_string(session->user.id)},
                                    {"token", *token},
                                    {"theme", theme == "dark" ? "dark" : "light"},
                                    {"lang", english ? "en" : "zh"},
                                    {"ui_mode", "embedded"}});
    return util::serialize_url(*url);
}

base::Result<std::string> open_online_shop(const PurchasesContext& context, const std::string& theme,
                                           const std::string& language, const StudioBounds& bounds) {
    // The link is built even when a view can be reused, so opening fails without a login or with a
    // refused address, whether or not the shop is already open.
    base::Result<std::string> link = build_embedded_purchase_url(context, theme, language);
    if (!link) return link;
    const platform::ViewRect rect = view_rect(bounds);
    // A reused view keeps the page it shows; the fresh link is only answered.
    if (reuse_embedded_view(context, online_shop_label, rect)) return link;

    ViewAttachment attachment;
    // The host keeps the handler, so the handler must not keep the host.
    std::weak_ptr<platform::EmbeddedViewHost> weak_host = context.views;
    attachment.on_new_window = [weak_host](const std::string& url, const std::string&) {
        if (std::shared_ptr<platform::EmbeddedViewHost> host = weak_host.lock()) {
            return open_external_new_window(*host, url);
        }
        // Reached when the host has been destroyed before the handler runs; there is nothing left
        // to open the address with.
        return platform::NewWindowAnswer::deny;
    };
    attachment.secrets = link_secrets(context, *link);
    return create_embedded_view(context, online_shop_label, *link, rect, shop_view_texts(), attachment);
}

base::Result<bool> layout_online_shop(const PurchasesContext& context, const StudioBounds& bounds) {
    return layout_embedded_view(context, online_shop_label, bounds, shop_view_texts());
}

bool hide_online_shop(const PurchasesContext& context) {
    return hide_embedded_view(context, online_shop_label);
}

base::Result<bool> close_online_shop(const PurchasesContext& context) {
    return close_embedded_view(context, online_shop_label, shop_view_texts());
}

// Unlike opening with a reused view, this sends the view to a newly built link, so a changed
// token, theme or language reaches the page.
base::Result<std::string> reload_online_shop(const PurchasesContext& context, const std::string& theme,
                                             const std::string& language) {
    return navigate_embedded_view(
        context, online_shop_label, [&] { return build_embedded_purchase_url(context, theme, language); },
        shop_view_texts());
}

}  // namespace varnel::purchases
