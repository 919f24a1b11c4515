#pragma once

// The initialisation script of a site-page view: it hides the site's own navigation chrome and
// signs the page in with the page session's tokens.

#include <string>

#include "auth/session.hpp"

namespace varnel::purchases {

// One row of the site pages.
struct EmbeddedPage {
    const char* label;  // the view's label
    const char* path;   // below the site base
    const char* title;  // also the device name of its sign-in flow
    const char* marker_class;
    bool hides_hero;  // the studio's hero banner is hidden too
};

const EmbeddedPage& online_usage_page();
const EmbeddedPage& online_studio_page();

// "varnel_embedded_seeded_" followed by the label.
std::string seed_flag_key(const EmbeddedPage& page);
// The style rules, the hero rule last where the page has one.
std::string embedded_page_style_text(const EmbeddedPage& page);

// The script run at the start of every document of the view's main frame. The styles apply to
// every document; the tokens are written into local storage only while the document's origin is
// `site_origin` (a link to another origin must never receive them) and the view's session
// storage does not yet hold the seed flag.
std::string embedded_page_init_script(const EmbeddedPage& page, const auth::Session& page_session,
                                      const std::string& site_origin);

}  // namespace varnel::purchases
