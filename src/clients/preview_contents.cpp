#include "clients/preview_contents.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <system_error>

#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {
namespace {

// A key shorter than this is no credential, and masking it would only garble unrelated text.
constexpr std::size_t shortest_known_secret = 8;
constexpr std::size_t shortest_sk_key_body = 8;

bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool is_blank_char(char c) {
    return c == ' ' || c == '\t';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_secret_name(std::string_view name) {
    const std::string folded = lower(name);
    // Codex's `env_key` names the variable that holds a key, and `env_key_instructions` tells
    // where to get one: neither is a secret, and the user must be able to read them.
    if (folded.starts_with("env_key")) return false;
    // Not "credential": Codex's `cli_auth_credentials_store` names where sign-in is kept, not a secret.
    for (std::string_view word :
         {"key", "token", "secret", "password", "passwd", "cookie", "authorization", "bearer"}) {
        if (folded.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string replace_known_secrets(std::string_view content, const std::vector<std::string>& known_secrets) {
    std::string out(content);
    for (const std::string& secret : known_secrets) {
        if (secret.size() < shortest_known_secret) continue;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
            out.replace(at, secret.size(), secret_mask);
            at += secret_mask.size();
        }
    }
    return out;
}

// The index just past the string literal that opens at `start` (the end of the text when it
// never closes). Double-quoted strings know backslash escapes; single-quoted ones do not.
std::size_t literal_end(std::string_view text, std::size_t start) {
    const char quote = text[start];
    std::size_t i = start + 1;
    while (i < text.size() && text[i] != quote && text[i] != '\n') {
        i += (quote == '"' && text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
    }
    return i < text.size() && text[i] == quote ? i + 1 : i;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank_char(text[i])) ++i;
    return i;
}

// After a secret member's name: copies the separator and masks a non-empty quoted value.
std::size_t mask_member_value(std::string_view text, std::size_t separator, std::string& out) {
    std::size_t i = skip_blanks(text, separator + 1);
    out.append(text.substr(separator, i - separator));
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return i;
    const std::size_t end = literal_end(text, i);
    const bool closed = end - i >= 2 && text[end - 1] == text[i];
    if (!closed || end - i == 2) {
        out.append(text.substr(i, end - i));
    } else {
        out.push_back(text[i]);
        out.append(secret_mask);
        out.push_back(text[i]);
    }
    return end;
}

// Masks member values by the member's name, whether the name is quoted (JSON) or bare (TOML).
std::string mask_named_members(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::size_t name_start = i;
        std::size_t name_end = i;
        std::size_t after = i;
        if (c == '"' || c == '\'') {
            after = literal_end(text, i);
            name_start = i + 1;
            name_end = after > name_start && text[after - 1] == c ? after - 1 : after;
        } else if (is_name_char(c)) {
            while (after < text.size() && is_name_char(text[after])) ++after;
            name_end = after;
        } else {
            out.push_back(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, after - i));
        const std::size_t separator = skip_blanks(text, after);
        const bool is_member = separator < text.size() && (text[separator] == ':' || text[separator] == '=');
        if (is_member && is_secret_name(text.substr(name_start, name_end - name_start))) {
            out.append(text.substr(after, separator - after));
            i = mask_member_value(text, separator, out);
        } else {
            i = after;
        }
    }
    return out;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '~' ||
           c == '+' || c == '/' || c == '=';
}

bool starts_word_at(std::string_view text, std::size_t at) {
    return at == 0 || !is_name_char(text[at - 1]);
}

// "Bearer <credential>" anywhere, and words shaped like "sk-" keys.
std::string mask_credential_words(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (starts_word_at(text, i) && text.size() - i > 7 && lower(text.substr(i, 7)) == "bearer ") {
            std::size_t start = skip_blanks(text, i + 7);
            std::size_t end = start;
            while (end < text.size() && is_token_char(text[end])) ++end;
            if (end > start) {
                out.append(text.substr(i, start - i));
                out.append(secret_mask);
                i = end;
                continue;
            }
        }
        if (starts_word_at(text, i) && text.compare(i, 3, "sk-") == 0) {
            std::size_t end = i + 3;
            while (end < text.size() && (is_name_char(text[end]) && text[end] != '.')) ++end;
            if (end - i - 3 >= shortest_sk_key_body) {
                out.append(secret_mask);
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace

std::string mask_secrets(std::string_view content, const std::vector<std::string>& known_secrets) {
    return mask_credential_words(mask_named_members(replace_known_secrets(content, known_secrets)));
}

base::Result<PreviewFileContents> preview_file_contents(const PreviewFile& file,
                                                        const std::vector<std::string>& known_secrets) {
    PreviewFileContents contents;
    base::Result<std::optional<std::string>> current = util::read_optional_client_file(file.path);
    if (!current) return std::move(current).error();
    if (current->has_value()) contents.old_content = mask_secrets(**current, known_secrets);
    contents.new_content = mask_secrets(file.content, known_secrets);
    contents.after_hash = util::sha256_hex(file.content);
    // An apply refuses such a file, so nothing else is said of it.
    if (util::is_dangling_link(file.path)) {
        contents.notes.emplace_back(dangling_link_note);
        return contents;
    }
    // Through a link, the mode is the linked file's: that is the file the write replaces.
    struct stat status {};
    const bool private_now = ::stat(file.path.c_str(), &status) == 0 && (status.st_mode & 0777) == 0600;
    if (file.holds_secret && !private_now) contents.notes.emplace_back(made_private_note);
    if (file.full_rewrite) contents.notes.emplace_back(full_rewrite_note);
    return contents;
}

}  // namespace varnel::clients
