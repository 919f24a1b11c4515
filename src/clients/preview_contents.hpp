#pragma once

// What the page may see of a previewed file: its current and its planned content with every
// secret masked, and the fingerprint the planned content will have once written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "clients/config_preview.hpp"

namespace varnel::clients {

// The mask the change notes use for a credential.
inline constexpr std::string_view secret_mask = "********";

// The change notes a preview adds to a file's summary, by their codes.
inline constexpr std::string_view made_private_note = "madePrivate";    // ends 0600, which it is not now
inline constexpr std::string_view full_rewrite_note = "fullRewrite";    // the user's layout is not kept
inline constexpr std::string_view dangling_link_note = "danglingLink";  // a link to no file: not written

struct PreviewFileContents {
    std::optional<std::string> old_content;  // none when the file does not exist yet
    std::string new_content;
    std::string after_hash;  // SHA-256 hex of the unmasked planned content
    std::vector<std::string> notes;
};

// Replaces with the mask: every occurrence of a known secret; the non-empty quoted value of a
// member (JSON, TOML, YAML, env style) whose name speaks of a key, token, secret, password, cookie
// or authorization; the credential after "Bearer "; and anything shaped like
// an "sk-" API key. Errs on the side of masking: a masked harmless value costs nothing.
std::string mask_secrets(std::string_view content, const std::vector<std::string>& known_secrets);

// Reads the file as it is now (none when it does not exist), masks both contents and notes what
// the write does beyond its content.
base::Result<PreviewFileContents> preview_file_contents(const PreviewFile& file,
                                                        const std::vector<std::string>& known_secrets);

}  // namespace varnel::clients
