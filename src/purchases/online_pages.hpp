#pragma once

// The relay site's usage and studio pages in child views, signed in through a fresh desktop
// sign-in flow whose tokens go only to the page.

#include <string>

#include "base/errors.hpp"
#include "purchases/context.hpp"
#include "purchases/embedded_views.hpp"
#include "purchases/page_seed_script.hpp"
#include "util/url.hpp"

namespace varnel::purchases {

// The site base without trailing "/" followed by the page's path; https, or any scheme on host
// 127.0.0.1.
base::Result<util::Url> embedded_page_url(const std::string& site_base, const EmbeddedPage& page);

// "scheme://host[:port]" as a document's location.origin gives it.
std::string url_origin(const util::Url& url);

// A new token set for the page: a desktop flow created, authorised with the desktop session's
// token and exchanged. `desktop_token` is the access token of the desktop session.
base::Result<auth::Session> sign_in_page_session(const PurchasesContext& context, const EmbeddedPage& page,
                                                 const std::string& desktop_token);

base::Result<std::string> open_embedded_page(const PurchasesContext& context, const EmbeddedPage& page,
                                             const StudioBounds& bounds);
base::Result<bool> layout_embedded_page(const PurchasesContext& context, const EmbeddedPage& page,
                                        const StudioBounds& bounds);
bool hide_embedded_page(const PurchasesContext& context, const EmbeddedPage& page);
base::Result<bool> close_embedded_page(const PurchasesContext& context, const EmbeddedPage& page);
base::Result<std::string> reload_embedded_page(const PurchasesContext& context, const EmbeddedPage& page);

}  // namespace varnel::purchases
