/*
 * Describes the two site pages and composes the JavaScript that prepares their views. The script
 * first adds a marker class and a style element, then writes the page session into the site's
 * local storage. Both parts hang on the EmbeddedPage row: its marker class scopes the style rules,
 * and its label makes the seed flag that stops a second write. C++ values enter the script through
 * the two quoting helpers or as JSON.
 */
#include "purchases/page_seed_script.hpp"

#include <nlohmann/json.hpp>

#include "auth/session_records.hpp"
#include "util/time.hpp"

namespace varnel::purchases {
namespace {

constexpr const char* style_element_id = "varnel-embedded-style";

// A JSON text as a script expression; non-ASCII characters escaped so that nothing in it can end
// the expression.
std::string script_literal(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Inside a single-quoted script string: backslashes doubled (none of our texts holds a quote).
std::string single_quoted(const std::string& text) {
    std::string out = "'";
    // The style text needs this: its `lg\:ml-` goes out as `lg\\:ml-`, which JavaScript reads back
    // as `lg\:ml-`. Undoubled, the backslash would be lost and the CSS selector broken.
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

const EmbeddedPage& online_usage_page() {
    static const EmbeddedPage page{"online-usage", "/usage", "VarnelAI 使用记录", "varnel-embedded-usage",
                                   false};
    return page;
}

const EmbeddedPage& online_studio_page() {
    static const EmbeddedPage page{"online-studio", "/studio", "VarnelAI 在线创作", "varnel-embedded-studio",
                                   true};
    return page;
}

std::string seed_flag_key(const EmbeddedPage& page) {
    return std::string("varnel_embedded_seeded_") + page.label;
}

std::string embedded_page_style_text(const EmbeddedPage& page) {
    // The trailing space is the descendant combinator; without it "html.marker" would fuse with
    // the selector that follows. No rule takes effect until the script has set the marker class.
    const std::string html = std::string("html.") + page.marker_class + " ";
    std::string text = html + "aside.sidebar{display:none!important}" + html +
                       "header.glass{display:none!important}" + html +
                       "[class*=lg\\:ml-]{margin-left:0!important}" + html + "body{overflow-x:hidden}" +
                       html + "main{padding:10px 14px 18px!important}";
    if (page.hides_hero) text += html + ".studio-hero{display:none!important}";
    return text;
}

std::string embedded_page_init_script(const EmbeddedPage& page, const auth::Session& page_session,
                                      const std::string& site_origin) {
    const std::string flag = single_quoted(seed_flag_key(page));
    std::string user;
    try {
        user = auth::serialize_user_summary(page_session.user)
                   .dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
        // The page is still signed in when the user cannot be serialised; auth_user then holds the
        // text "null".
        user = "null";
    }
    std::string script;
    script += "(function () {\n";
    script += "  var siteOrigin = " + script_literal(site_origin) + ";\n";
    script += "  function applyEmbedStyles() {\n";
    script += "    try {\n";
    script += "      document.documentElement.classList.add(" + single_quoted(page.marker_class) + ");\n";
    // A second call finds the element by its id and adds no duplicate rules; the class is set
    // before this return, so it is present either way.
    script += "      if (document.getElementById('" + std::string(style_element_id) + "')) return;\n";
    script += "      var style = document.createElement('style');\n";
    script += "      style.id = '" + std::string(style_element_id) + "';\n";
    script += "      style.textContent = " + single_quoted(embedded_page_style_text(page)) + ";\n";
    script += "      (document.head || document.documentElement).appendChild(style);\n";
    script += "    } catch (error) {\n";
    script += "      console.warn('varnel embed styles failed', error);\n";
    script += "    }\n";
    script += "  }\n";
    // At the start of a document the head may not exist yet, in which case the styles wait for
    // DOMContentLoaded.
    script += "  if (document.head) {\n";
    script += "    applyEmbedStyles();\n";
    script += "  } else {\n";
    script += "    document.addEventListener('DOMContentLoaded', applyEmbedStyles, { once: true });\n";
    script += "  }\n";
    script += "  try {\n";
    // The script runs in every document the view loads; only the relay's own site gets tokens.
    script += "    if (window.location.origin !== siteOrigin) return;\n";
    // Once seeded, later documents in the view leave local storage alone, so tokens the site has
    // stored since are not overwritten by the older ones in this script.
    script += "    if (window.sessionStorage.getItem(" + flag + ") === '1') return;\n";
    script +=
        "    window.localStorage.setItem('auth_token', " + script_literal(page_session.access_token) + ");\n";
    script += "    window.localStorage.setItem('refresh_token', " +
              script_literal(page_session.refresh_token) + ");\n";
    script += "    window.localStorage.setItem('auth_user', JSON.stringify(" + user + "));\n";
    // Milliseconds since the Unix epoch, stored as text: an end one second after the epoch would
    // be '1000'.
    script += "    window.localStorage.setItem('token_expires_at', String(" +
              std::to_string(util::unix_millis(page_session.expires_at)) + "));\n";
    // Set last on purpose: if one of the writes above throws, the flag stays unset and the next
    // document tries again.
    script += "    window.sessionStorage.setItem(" + flag + ", '1');\n";
    script += "  } catch (error) {\n";
    script += "    console.warn('varnel embed auth seed failed', error);\n";
    script += "  }\n";
    script += "})();\n";
    return script;
}

}  // namespace varnel::purchases
